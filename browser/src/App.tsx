import { useEffect, useState } from "preact/hooks";
import { AdminNav, AdminView } from "./admin/AdminViews";
import { isAdminRoute } from "./admin/routes";
import { SyncJobs } from "./admin/Sync";
import { Buckets } from "./Buckets";
import { Login } from "./Login";
import { Objects } from "./Objects";
import { go, useRoute } from "./route";
import { onCallFailure } from "./rpc";
import { clearToken, storedToken, tokenValid } from "./token";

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

  useEffect(() => {
    onCallFailure((title, message) => setNotices((n) => [...n, { id: nextNotice++, title, message }]));
  }, []);

  useEffect(() => {
    if (!signedIn && route.view !== "login") go("#/user/login");
  }, [signedIn, route.view]);

  const logout = () => {
    clearToken();
    go("#/user/login");
  };

  if (route.view === "login" || !signedIn) {
    return <Login version={version} onLogin={() => go("#/browse")} />;
  }
  return (
    <div class="layout">
      <header>
        <a class="brand" href="#/browse">
          Vorerero
        </a>
        <nav>
          <a href="#/browse">Virtual Buckets</a>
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
