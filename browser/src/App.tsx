import { useEffect, useState } from "preact/hooks";
import { AdminNav, AdminView } from "./admin/AdminViews";
import { isAdminRoute } from "./admin/routes";
import { SyncJobs } from "./admin/Sync";
import { Buckets } from "./Buckets";
import { Dashboard } from "./Dashboard";
import { connectLive, disconnectLive, onLive, onLiveRefused, reconnectLive } from "./live";
import { Login } from "./Login";
import { clearLog, Logs } from "./Logs";
import { Objects } from "./Objects";
import { useIsAdmin } from "./probe";
import { go, useRoute } from "./route";
import { onCallFailure } from "./rpc";
import { clearToken, storedToken, tokenValid } from "./token";
import { cancelUploads } from "./UploadPanel";

interface Notice {
  id: number;
  title: string;
  message: string;
}

let nextNotice = 0;

export function App({ version }: { version: string }) {
  const route = useRoute();
  const [notices, setNotices] = useState<Notice[]>([]);
  const signedIn = tokenValid(storedToken());

  const admin = useIsAdmin();

  useEffect(() => {
    const notify = (title: string, message: string) =>
      setNotices((n) => [...n, { id: nextNotice++, title, message }]);
    onCallFailure(notify);
    const offStatus = onLive("BACKEND_STATUS_CHANGED", (c) => {
      const s = c as { backend?: unknown; available?: unknown } | null;
      if (s && typeof s.backend === "string") {
        notify("Backend", `${s.backend} ${s.available ? "is online again" : "went offline"}`);
      }
    });
    const offSync = onLive("SYNC_STATE_UPDATED", (c) => {
      const j = c as { vBucket?: unknown; state?: unknown } | null;
      if (j && j.state === "done" && typeof j.vBucket === "string") notify("Sync", `The sync of ${j.vBucket} has finished`);
    });
    // The server refused the token (a password changed elsewhere, say).
    onLiveRefused(() => {
      cancelUploads();
      clearLog();
      go("#/user/login");
    });
    return () => {
      offStatus();
      offSync();
    };
  }, []);

  useEffect(() => {
    if (!signedIn && route.view !== "login") go("#/user/login");
  }, [signedIn, route.view]);

  useEffect(() => {
    if (signedIn) connectLive();
    else disconnectLive();
  }, [signedIn]);

  const logout = () => {
    cancelUploads();
    disconnectLive();
    clearToken();
    clearLog();
    go("#/user/login");
  };

  if (route.view === "login" || !signedIn) {
    return (
      <Login
        version={version}
        onLogin={() => {
          clearLog();
          reconnectLive();
          go("#/browse");
        }}
      />
    );
  }
  return (
    <div class="layout">
      <header>
        <a class="brand" href="#/browse">
          Vorerero
        </a>
        <nav>
          <a href="#/dashboard">Dashboard</a>
          <a href="#/browse">Virtual Buckets</a>
          {admin && <a href="#/logs">Logs</a>}
          <AdminNav at={route.view} />
        </nav>
        <button type="button" class="logout" onClick={logout}>
          Log out
        </button>
      </header>
      <main>
        {isAdminRoute(route) ? (
          <AdminView route={route} />
        ) : route.view === "objects" ? (
          <Objects bucket={route.bucket} prefix={route.prefix} />
        ) : route.view === "dashboard" ? (
          <Dashboard />
        ) : route.view === "logs" ? (
          <Logs />
        ) : (
          <>
            <Buckets />
            <SyncJobs />
          </>
        )}
      </main>
      <ul class="notices" aria-live="polite">
        {notices.map((n) => (
          <li key={n.id} role="alert">
            <strong>{n.title}</strong> {n.message}
            <button type="button" onClick={() => setNotices((all) => all.filter((x) => x.id !== n.id))}>
              Dismiss
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}
