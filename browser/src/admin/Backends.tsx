// Backends: the table with a filter, each backend's facts and recent
// errors, the form that adds one and removal after confirmation. Adding
// and removing are the administrator's.
import { useState } from "preact/hooks";
import { call } from "../rpc";
import { ConfirmButton, Done, Failure, Field, formatTime, useAction, useCall, useIsAdmin } from "./common";

export interface Backend {
  id: string;
  name: string;
  host: string;
  provider: string;
  protocol: string;
  createdAt: string;
}

interface BackendErrors {
  backendName: string;
  backendDown: unknown[] | null;
  serverErrors: unknown[] | null;
}

// The credential fields each protocol needs, as [param, label, secret].
const credentials: Record<string, [string, string, boolean][]> = {
  awsV4: [["accessKey", "Access key", false], ["secretKey", "Secret key", true]],
  awsV2: [["accessKey", "Access key", false], ["secretKey", "Secret key", true]],
  azure: [["accessKey", "Account name", false], ["secretKey", "Account key", true]],
  google: [],
  swiftV1: [["accessKey", "User name", false], ["secretKey", "API key", true]],
  swiftV2: [["accessKey", "User name", false], ["secretKey", "Password", true], ["projectName", "Project (tenant) name", false]],
  swiftV3: [
    ["accessKey", "User name", false],
    ["secretKey", "Password", true],
    ["projectId", "Project id", false],
    ["projectName", "Project name", false],
    ["userDomain", "User domain", false],
    ["tenantDomain", "Project domain", false],
    ["trustId", "Trust id", false],
  ],
};

export function Backends() {
  const admin = useIsAdmin();
  const list = useCall<{ backends: Backend[] | null }>("ListBackends");
  const [filter, setFilter] = useState("");
  const [open, setOpen] = useState("");
  const remove = useAction();

  const shown = (list.data?.backends ?? []).filter((b) =>
    `${b.name} ${b.host} ${b.provider}`.toLowerCase().includes(filter.toLowerCase()),
  );
  return (
    <section class="admin backends">
      <div class="toolbar">
        <h2>Backends</h2>
        <input type="search" placeholder="Filter" aria-label="Filter backends" value={filter}
          onInput={(e) => setFilter(e.currentTarget.value)} />
        <button type="button" onClick={list.reload}>
          Reload
        </button>
      </div>
      <Failure text={list.error || remove.error} />
      <Done text={remove.done} />
      <table class="backends">
        <thead>
          <tr>
            <th>Name</th>
            <th>Endpoint</th>
            <th>Provider</th>
            <th>Protocol</th>
            <th>Created</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {shown.map((b) => [
            <tr key={b.id} data-backend={b.name}>
              <td class="name">{b.name}</td>
              <td class="name">{b.host}</td>
              <td>{b.provider}</td>
              <td>{b.protocol}</td>
              <td>{formatTime(b.createdAt)}</td>
              <td class="actions">
                <button type="button" onClick={() => setOpen(open === b.id ? "" : b.id)}>
                  {open === b.id ? "Hide" : "Details"}
                </button>
                {admin && (
                  <ConfirmButton label="Remove" disabled={remove.busy} onConfirm={() => {
                    void remove.run(() => call("RemoveBackend", { id: b.id }), `Backend ${b.name} removed.`)
                      .then(list.reload);
                  }} />
                )}
              </td>
            </tr>,
            open === b.id && (
              <tr key={`${b.id}-details`} class="details">
                <td colSpan={6}>
                  <BackendDetails id={b.id} />
                </td>
              </tr>
            ),
          ])}
          {list.data && shown.length === 0 && (
            <tr>
              <td colSpan={6}>No backends.</td>
            </tr>
          )}
        </tbody>
      </table>
      {admin && <AddBackend onAdded={list.reload} />}
    </section>
  );
}

function BackendDetails({ id }: { id: string }) {
  const info = useCall<{ provider: string; defaultRegion: string }>("GetBackendInfo", { backendID: id }, [id]);
  const errs = useCall<{ errors: BackendErrors }>("GetBackendErrors", { backendID: id }, [id]);
  const regions = useCall<{ regions: Record<string, unknown> }>("GetSimpleRegions", { backendID: id }, [id]);
  const down = errs.data?.errors.backendDown ?? [];
  const server = errs.data?.errors.serverErrors ?? [];
  return (
    <div class="backend-details">
      <Failure text={info.error || errs.error || regions.error} />
      <dl>
        <dt>Provider</dt>
        <dd>{info.data?.provider}</dd>
        <dt>Default region</dt>
        <dd>{info.data?.defaultRegion}</dd>
        <dt>Virtual regions</dt>
        <dd>{Object.keys(regions.data?.regions ?? {}).join(", ")}</dd>
        <dt>Recent errors</dt>
        <dd>
          {!errs.data ? (
            ""
          ) : down.length + server.length === 0 ? (
            "None"
          ) : (
            <ul>
              {[...down, ...server].map((e, i) => (
                <li key={i}>{typeof e === "string" ? e : JSON.stringify(e)}</li>
              ))}
            </ul>
          )}
        </dd>
      </dl>
    </div>
  );
}

function AddBackend({ onAdded }: { onAdded: () => void }) {
  const [protocol, setProtocol] = useState("awsV4");
  const [values, setValues] = useState<Record<string, string>>({});
  const [pairs, setPairs] = useState<[string, string][]>([["", ""]]);
  const [keyFile, setKeyFile] = useState("");
  // Bumped to clear the key file input with the key once a backend is added.
  const [fileRound, setFileRound] = useState(0);
  const [skipCheck, setSkipCheck] = useState(false);
  const add = useAction();
  const set = (k: string) => (e: Event) => setValues({ ...values, [k]: (e.currentTarget as HTMLInputElement).value });

  const submit = async (e: Event) => {
    e.preventDefault();
    const regions: Record<string, string> = {};
    for (const [upstream, virtual] of pairs) if (upstream) regions[upstream] = virtual || upstream;
    const params: Record<string, unknown> = {
      name: values.name ?? "",
      endpoint: values.endpoint ?? "",
      protocol,
      regions,
      skipConnectivityCheck: skipCheck,
    };
    for (const [k] of credentials[protocol]) params[k] = values[k] ?? "";
    if (protocol === "google") params.keyFile = keyFile;
    if (await add.run(() => call("AddBackend", params, { silent: true }), `Backend ${values.name} added.`)) {
      setValues({});
      setPairs([["", ""]]);
      setKeyFile("");
      setFileRound((n) => n + 1);
      onAdded();
    }
  };
  const readKey = async (e: Event) => {
    const f = (e.currentTarget as HTMLInputElement).files?.[0];
    setKeyFile(f ? await f.text() : "");
  };

  return (
    <form class="card add-backend" onSubmit={submit}>
      <h3>Add a backend</h3>
      <Field label="Protocol">
        <select name="protocol" value={protocol} onChange={(e) => setProtocol(e.currentTarget.value)}>
          {Object.keys(credentials).map((p) => (
            <option key={p} value={p}>
              {p}
            </option>
          ))}
        </select>
      </Field>
      <Field label="Name">
        <input name="name" required value={values.name ?? ""} onInput={set("name")} />
      </Field>
      <Field label="Endpoint">
        <input name="endpoint" required placeholder="https://host:port" value={values.endpoint ?? ""}
          onInput={set("endpoint")} />
      </Field>
      {credentials[protocol].map(([k, label, secret]) => (
        <Field key={k} label={label}>
          <input name={k} type={secret ? "password" : "text"} autocomplete="off" value={values[k] ?? ""}
            onInput={set(k)} />
        </Field>
      ))}
      {protocol === "google" && (
        <Field label="JSON key file">
          <input key={fileRound} name="keyFile" type="file" accept=".json,application/json" onChange={readKey} />
        </Field>
      )}
      <fieldset>
        <legend>Regions (upstream region, virtual region)</legend>
        {pairs.map(([u, v], i) => (
          <div class="pair" key={i}>
            <input name={`upstream-${i}`} aria-label="Upstream region" placeholder="upstream region" value={u}
              onInput={(e) => setPairs(pairs.map((p, j) => (j === i ? [e.currentTarget.value, p[1]] : p)))} />
            <input name={`virtual-${i}`} aria-label="Virtual region" placeholder="virtual region" value={v}
              onInput={(e) => setPairs(pairs.map((p, j) => (j === i ? [p[0], e.currentTarget.value] : p)))} />
          </div>
        ))}
        <button type="button" onClick={() => setPairs([...pairs, ["", ""]])}>
          Another region
        </button>
      </fieldset>
      <label class="check">
        <input type="checkbox" name="skipConnectivityCheck" checked={skipCheck}
          onChange={(e) => setSkipCheck(e.currentTarget.checked)} />
        Skip the connectivity check
      </label>
      <Failure text={add.error} />
      <Done text={add.done} />
      <button type="submit" disabled={add.busy}>
        Add backend
      </button>
    </form>
  );
}
