// System settings: time zone, listen address, API endpoints, TLS, the S3
// API switch, the read cache, log output and key management. Everyone
// signed in reads the settings; changing them is the administrator's.
import { useEffect, useState } from "preact/hooks";
import { amzDate, call } from "../rpc";
import { storedToken } from "../token";
import { CheckList, ConfirmButton, Done, Failure, Field, formatTime, useAction, useCall, useIsAdmin } from "./common";
import { useRegions } from "./Regions";

export function System() {
  const admin = useIsAdmin();
  return (
    <section class="admin system">
      <h2>System settings</h2>
      <div class="forms">
        <General admin={admin} />
        <TimeZone admin={admin} />
        <ReadCache admin={admin} />
        <Logging admin={admin} />
      </div>
      {admin && <KeyManagement />}
    </section>
  );
}

function General({ admin }: { admin: boolean }) {
  const listen = useCall<{ listenAddress: string }>("GetListenAddress");
  const endpoints = useCall<{ apiEndpoints: string[] | null }>("GetAPIEndpoints");
  const tls = useCall<{ tlsConfigured: boolean }>("TLSConfigured");
  const s3 = useCall<{ s3ApiDisabled: boolean }>("IsS3ApiDisabled");
  const change = useAction();
  const disabled = s3.data?.s3ApiDisabled === true;
  return (
    <div class="card general">
      <h3>Server</h3>
      <Failure text={listen.error || endpoints.error || tls.error || s3.error || change.error} />
      <dl class="facts">
        <dt>Listen address</dt>
        <dd class="listen-address">{listen.data?.listenAddress}</dd>
        <dt>S3 API endpoints</dt>
        <dd>
          <ul class="endpoints">
            {(endpoints.data?.apiEndpoints ?? []).map((e) => (
              <li key={e}>{e}</li>
            ))}
          </ul>
        </dd>
        <dt>TLS</dt>
        <dd class="tls">{tls.data ? (tls.data.tlsConfigured ? "configured" : "not configured") : ""}</dd>
        <dt>S3 API</dt>
        <dd class="s3-api">{s3.data ? (disabled ? "disabled" : "enabled") : ""}</dd>
      </dl>
      {admin && s3.data && (
        <button type="button" class="s3-switch" disabled={change.busy} onClick={() => {
          void change.run(() => call("UpdateS3ApiDisabled", { s3ApiDisabled: !disabled })).then(s3.reload);
        }}>
          {disabled ? "Enable the S3 API" : "Disable the S3 API"}
        </button>
      )}
    </div>
  );
}

function TimeZone({ admin }: { admin: boolean }) {
  const zone = useCall<{ uiTimezone: string }>("FetchUITimezone");
  const [value, setValue] = useState("");
  const change = useAction();
  useEffect(() => {
    if (zone.data) setValue(zone.data.uiTimezone);
  }, [zone.data]);
  return (
    <form class="card timezone" onSubmit={(e) => {
      e.preventDefault();
      void change.run(() => call("ChangeUITimezone", { uiTimezone: value }), "Time zone saved.").then(zone.reload);
    }}>
      <h3>Time zone</h3>
      <Failure text={zone.error || change.error} />
      <Done text={change.done} />
      <Field label="Console time zone">
        <input name="uiTimezone" list="zones" value={value} readOnly={!admin}
          onInput={(e) => setValue(e.currentTarget.value)} />
      </Field>
      <datalist id="zones">
        {zoneNames().map((z) => (
          <option key={z} value={z} />
        ))}
      </datalist>
      {admin && (
        <button type="submit" disabled={change.busy}>
          Save time zone
        </button>
      )}
    </form>
  );
}

function zoneNames(): string[] {
  const intl = Intl as unknown as { supportedValuesOf?: (k: string) => string[] };
  return intl.supportedValuesOf ? intl.supportedValuesOf("timeZone") : ["UTC"];
}

function ReadCache({ admin }: { admin: boolean }) {
  const config = useCall<{ expiry: number; maxUse: number; regions: string[] | null }>("GetReadCacheConfig");
  const regions = useRegions();
  const [expiry, setExpiry] = useState(0);
  const [maxUse, setMaxUse] = useState(0);
  const [cached, setCached] = useState<string[]>([]);
  const change = useAction();
  useEffect(() => {
    if (!config.data) return;
    setExpiry(config.data.expiry);
    setMaxUse(config.data.maxUse);
    setCached(config.data.regions ?? []);
  }, [config.data]);
  return (
    <form class="card read-cache" onSubmit={(e) => {
      e.preventDefault();
      void change.run(() => call("SetReadCacheConfig", { expiry, maxUse, regions: cached }), "Read cache saved.")
        .then(config.reload);
    }}>
      <h3>Read cache</h3>
      <Failure text={config.error || change.error} />
      <Done text={change.done} />
      <Field label="Expiry (seconds)">
        <input name="expiry" type="number" min={0} value={expiry} disabled={!admin}
          onInput={(e) => setExpiry(Number(e.currentTarget.value))} />
      </Field>
      <Field label="Maximum use (percent)">
        <input name="maxUse" type="number" min={0} max={100} value={maxUse} disabled={!admin}
          onInput={(e) => setMaxUse(Number(e.currentTarget.value))} />
      </Field>
      <CheckList legend="Cached regions" name="cachedRegion" picked={cached} onChange={setCached} disabled={!admin}
        items={regions.all.map((r) => ({ id: r.id, label: r.name, tag: r.name }))} />
      {admin && (
        <button type="submit" disabled={change.busy}>
          Save read cache
        </button>
      )}
    </form>
  );
}

interface LogConfig {
  console: { enabled: boolean };
  file: { enabled: boolean; path: string };
}

function Logging({ admin }: { admin: boolean }) {
  const config = useCall<LogConfig>("GetLogConfig");
  const [consoleOn, setConsoleOn] = useState(false);
  const [fileOn, setFileOn] = useState(false);
  const [path, setPath] = useState("");
  const [suggested, setSuggested] = useState<string[]>([]);
  const change = useAction();
  // The server's directories under what has been typed, for the path field.
  useEffect(() => {
    if (!admin || !path.includes("/")) return setSuggested([]);
    let live = true;
    const dir = path.slice(0, path.lastIndexOf("/") + 1);
    call<{ suggestions: string[] | null }>("GetPathSuggestions", { path }, { silent: true }).then(
      (r) => live && setSuggested((r.suggestions ?? []).map((s) => `${dir}${s}/`)),
      () => live && setSuggested([]),
    );
    return () => {
      live = false;
    };
  }, [admin, path]);
  useEffect(() => {
    if (!config.data) return;
    setConsoleOn(config.data.console.enabled);
    setFileOn(config.data.file.enabled);
    setPath(config.data.file.path);
  }, [config.data]);
  return (
    <form class="card logging" onSubmit={(e) => {
      e.preventDefault();
      void change.run(() => call("SetLogConfig", { console: { enabled: consoleOn }, file: { enabled: fileOn, path } }),
        "Log output saved.").then(config.reload);
    }}>
      <h3>Log output</h3>
      <Failure text={config.error || change.error} />
      <Done text={change.done} />
      <label class="check">
        <input type="checkbox" name="consoleLog" checked={consoleOn} disabled={!admin}
          onChange={(e) => setConsoleOn(e.currentTarget.checked)} />
        Log to the server's console
      </label>
      <label class="check">
        <input type="checkbox" name="fileLog" checked={fileOn} disabled={!admin}
          onChange={(e) => setFileOn(e.currentTarget.checked)} />
        Log to a file
      </label>
      <Field label="Log file or directory">
        <input name="logPath" list="log-paths" value={path} readOnly={!admin}
          onInput={(e) => setPath(e.currentTarget.value)} />
      </Field>
      <datalist id="log-paths">
        {suggested.map((s) => (
          <option key={s} value={s} />
        ))}
      </datalist>
      {admin && (
        <button type="submit" disabled={change.busy}>
          Save log output
        </button>
      )}
    </form>
  );
}

interface KMSKey {
  id: string;
  activated: string;
  deactivated: string;
}
interface KMSConfig {
  name: string;
  type: string;
  activeKey: KMSKey | null;
  rotatedKeys: KMSKey[] | null;
}

// The master-key endpoints answer plain HTTP with a JSON error body.
async function masterKey(method: "PUT" | "POST", path: string, body: object): Promise<unknown> {
  let res: Response;
  try {
    res = await fetch(`${location.origin}/vorerero/masterkey${path}`, {
      method,
      headers: {
        "Content-Type": "application/json",
        "x-amz-date": amzDate(),
        Authorization: `Bearer ${storedToken() ?? ""}`,
      },
      body: JSON.stringify(body),
    });
  } catch {
    throw new Error("The server cannot be reached.");
  }
  const text = await res.text();
  if (res.status < 200 || res.status > 299) {
    let message = text.trim() || res.statusText;
    try {
      const parsed = JSON.parse(text) as { error?: string; message?: string };
      message = parsed.error || parsed.message || message;
    } catch {
      // a plain-text answer is its own message
    }
    throw new Error(message);
  }
  return {};
}

// A PEM file's text in Base64, as the endpoints take a key.
async function pemBase64(file: File): Promise<string> {
  const bytes = new Uint8Array(await file.arrayBuffer());
  let s = "";
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s);
}

function KeyManagement() {
  const configs = useCall<{ kmsConfigs: KMSConfig[] | null; default: string }>("ListKMSConfigs");
  const types = useCall<{ kmsTypes: string[] | null }>("ListKMSTypes");
  const change = useAction();
  const act = (what: () => Promise<unknown>, ok: string) => void change.run(what, ok).then((r) => r && configs.reload());
  const list = configs.data?.kmsConfigs ?? [];
  return (
    <div class="kms">
      <h3>Key management</h3>
      <Failure text={configs.error || change.error} />
      <Done text={change.done} />
      <table class="kms-configs">
        <thead>
          <tr>
            <th>Provider</th>
            <th>Type</th>
            <th>Active key</th>
            <th>Activated</th>
            <th>Keys</th>
            <th>Default</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {list.map((p) => (
            <tr key={p.name} data-kms={p.name}>
              <td class="name">{p.name}</td>
              <td>{p.type}</td>
              <td>
                <code>{p.activeKey?.id ?? "none (revoked)"}</code>
              </td>
              <td>{formatTime(p.activeKey?.activated)}</td>
              <td class="key-count">{(p.rotatedKeys ?? []).length}</td>
              <td>{configs.data?.default === p.name ? "default" : ""}</td>
              <td class="actions">
                {configs.data?.default !== p.name && (
                  <button type="button" disabled={change.busy}
                    onClick={() => act(() => call("SetDefaultKMS", { name: p.name }), `${p.name} is the default.`)}>
                    Make default
                  </button>
                )}
                <RotateKey provider={p} onDone={(ok) => ok && configs.reload()} />
                {p.activeKey && (
                  <ConfirmButton label="Revoke" disabled={change.busy} onConfirm={() =>
                    act(() => call("RevokeEncryptionKey", { name: p.name }), `The key of ${p.name} is revoked.`)} />
                )}
              </td>
            </tr>
          ))}
          {configs.data && list.length === 0 && (
            <tr>
              <td colSpan={7}>No key management providers.</td>
            </tr>
          )}
        </tbody>
      </table>
      <CreateProvider types={types.data?.kmsTypes ?? []} onCreated={configs.reload} />
    </div>
  );
}

function RotateKey({ provider, onDone }: { provider: KMSConfig; onDone: (ok: boolean) => void }) {
  const rotate = useAction();
  const own = provider.type !== "vault";
  const send = (body: object) =>
    void rotate.run(() => masterKey("POST", `/${encodeURIComponent(provider.name)}`, body), "Rotated.").then(onDone);
  return (
    <span class="rotate">
      {own ? (
        <label class="file button">
          Rotate with a new key file
          <input type="file" name={`rotate-${provider.name}`} accept=".pem,.key,text/plain" onChange={async (e) => {
            // The event's target is gone once it has been handled.
            const input = e.currentTarget;
            const f = input.files?.[0];
            if (f) send({ key: await pemBase64(f) });
            input.value = "";
          }} />
        </label>
      ) : (
        <button type="button" onClick={() => send({ name: provider.name })}>
          Rotate
        </button>
      )}
      <Failure text={rotate.error} />
    </span>
  );
}

function CreateProvider({ types, onCreated }: { types: string[]; onCreated: () => void }) {
  const [type, setType] = useState("vorerero");
  const [name, setName] = useState("");
  const [keyFile, setKeyFile] = useState<File | null>(null);
  // Bumped to clear the file input after a provider is made.
  const [fileRound, setFileRound] = useState(0);
  const [vault, setVault] = useState({ endpoint: "", enginePath: "", roleId: "", secretId: "", keyId: "", retry: "10" });
  const create = useAction();
  const setV = (k: keyof typeof vault) => (e: Event) => setVault({ ...vault, [k]: (e.currentTarget as HTMLInputElement).value });
  const submit = (e: Event) => {
    e.preventDefault();
    // The key file is read inside the action, so the form is busy from the
    // first click on.
    const body = async () =>
      type === "vault"
        ? {
            name,
            vault: {
              endpoint: vault.endpoint,
              enginePath: vault.enginePath,
              authType: "approle",
              credentials: [vault.roleId, vault.secretId],
              retryDelay: `${vault.retry}s`,
              keyId: vault.keyId,
            },
          }
        : { name, type: "vorerero", key: keyFile ? await pemBase64(keyFile) : "" };
    void create.run(async () => masterKey("PUT", "", await body()), `Provider ${name} created.`).then((ok) => {
      if (!ok) return;
      // Neither the AppRole secret nor the master key stays in the page.
      setName("");
      setVault((v) => ({ ...v, secretId: "" }));
      setKeyFile(null);
      setFileRound((n) => n + 1);
      onCreated();
    });
  };
  return (
    <form class="card create-kms" onSubmit={submit}>
      <h4>Add a provider</h4>
      <Field label="Type">
        <select name="kmsType" value={type} onChange={(e) => setType(e.currentTarget.value)}>
          {(types.length ? types : ["vorerero", "vault"]).map((t) => (
            <option key={t} value={t}>
              {t === "vault" ? "Vault" : "Own master key"}
            </option>
          ))}
        </select>
      </Field>
      <Field label="Name">
        <input name="kmsName" required value={name} onInput={(e) => setName(e.currentTarget.value)} />
      </Field>
      {type === "vault" ? (
        <>
          <Field label="Vault endpoint">
            <input name="vaultEndpoint" required value={vault.endpoint} onInput={setV("endpoint")} />
          </Field>
          <Field label="Engine path">
            <input name="vaultEnginePath" value={vault.enginePath} onInput={setV("enginePath")} />
          </Field>
          <Field label="AppRole id">
            <input name="vaultRoleId" value={vault.roleId} onInput={setV("roleId")} />
          </Field>
          <Field label="AppRole secret">
            <input name="vaultSecretId" type="password" autocomplete="off" value={vault.secretId} onInput={setV("secretId")} />
          </Field>
          <Field label="Key id">
            <input name="vaultKeyId" value={vault.keyId} onInput={setV("keyId")} />
          </Field>
          <Field label="Retry delay (seconds)">
            <input name="vaultRetry" type="number" min={1} value={vault.retry} onInput={setV("retry")} />
          </Field>
        </>
      ) : (
        <Field label="Master key (PEM file)">
          <input key={fileRound} name="kmsKeyFile" type="file" required accept=".pem,.key,text/plain"
            onChange={(e) => setKeyFile(e.currentTarget.files?.[0] ?? null)} />
        </Field>
      )}
      <Failure text={create.error} />
      <Done text={create.done} />
      <button type="submit" disabled={create.busy}>
        Add provider
      </button>
    </form>
  );
}
