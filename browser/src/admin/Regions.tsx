// Virtual regions: simple ones (a backend's region under a virtual name)
// and composite ones (member regions replicated or erasure coded), the
// default region and removal. Changes are the administrator's.
import { useState } from "preact/hooks";
import { call } from "../rpc";
import type { Backend } from "./Backends";
import { CheckList, ConfirmButton, Done, Failure, Field, useAction, useCall, useIsAdmin } from "./common";

interface UpstreamRegion {
  name: string;
  backendID: string;
  backend?: { name?: string } | null;
}

export interface Region {
  id: string;
  name: string;
  state: string;
  dataShards: number;
  parityShards: number;
  performanceProfile: string;
  discardDataShards: boolean;
  default: boolean;
  upstreamRegions: (UpstreamRegion | null)[] | null;
}

// The regions a bucket may be created in or moved to.
export function useRegions() {
  const simple = useCall<{ regions: Record<string, Region> | null }>("GetSimpleRegions");
  const composite = useCall<{ regions: Region[] | null }>("GetCompositeRegions");
  const all = [...Object.values(simple.data?.regions ?? {}), ...(composite.data?.regions ?? [])];
  return {
    simple: Object.values(simple.data?.regions ?? {}),
    composite: composite.data?.regions ?? [],
    all,
    // Both lists have arrived (an empty table then means no regions).
    loaded: simple.data !== null && composite.data !== null,
    error: simple.error || composite.error,
    reload: () => {
      simple.reload();
      composite.reload();
    },
  };
}

// The erasure coder's profiles; replicated regions need none.
const profiles = ["basic", "efficiency", "balanced", "performance"];

export function Regions() {
  const admin = useIsAdmin();
  const regions = useRegions();
  const backends = useCall<{ backends: Backend[] | null }>("ListBackends");
  const change = useAction();
  const backendName = (id: string) => (backends.data?.backends ?? []).find((b) => b.id === id)?.name ?? id;
  const act = (what: () => Promise<unknown>, success: string) => void change.run(what, success).then(regions.reload);

  const [renaming, setRenaming] = useState("");
  const rowActions = (r: Region, remove: () => Promise<unknown>, rename = false) =>
    admin && (
      <td class="actions">
        {rename && (
          <button type="button" onClick={() => setRenaming(renaming === r.id ? "" : r.id)}>
            Rename
          </button>
        )}
        {!r.default && (
          <button type="button" disabled={change.busy}
            onClick={() => act(() => call("SetDefaultRegion", { region: r.name }), `${r.name} is the default region.`)}>
            Make default
          </button>
        )}
        <ConfirmButton label="Remove" disabled={change.busy}
          onConfirm={() => act(remove, `Region ${r.name} removed.`)} />
      </td>
    );

  return (
    <section class="admin regions">
      <div class="toolbar">
        <h2>Virtual Regions</h2>
        <button type="button" onClick={regions.reload}>
          Reload
        </button>
      </div>
      <Failure text={regions.error || change.error} />
      <Done text={change.done} />
      <h3>Simple regions</h3>
      <table class="simple-regions">
        <thead>
          <tr>
            <th>Name</th>
            <th>Backend</th>
            <th>Upstream region</th>
            <th>State</th>
            <th>Default</th>
            {admin && <th />}
          </tr>
        </thead>
        <tbody>
          {regions.simple.map((r) => {
            const up = r.upstreamRegions?.[0];
            return [
              <tr key={r.id} data-region={r.name}>
                <td class="name">{r.name}</td>
                <td class="name">{up ? up.backend?.name || backendName(up.backendID) : ""}</td>
                <td class="name">{up?.name ?? ""}</td>
                <td>{r.state}</td>
                <td>{r.default ? "default" : ""}</td>
                {rowActions(r, () => call("RemoveRegion", { region: r.name }), true)}
              </tr>,
              renaming === r.id && up && (
                <tr key={`${r.id}-rename`} class="details">
                  <td colSpan={6}>
                    <RenameRegion region={r} upstream={up} onDone={() => {
                      setRenaming("");
                      regions.reload();
                    }} />
                  </td>
                </tr>
              ),
            ];
          })}
        </tbody>
      </table>
      <h3>Composite regions</h3>
      <table class="composite-regions">
        <thead>
          <tr>
            <th>Name</th>
            <th>Members</th>
            <th>Layout</th>
            <th>Profile</th>
            <th>State</th>
            <th>Default</th>
            {admin && <th />}
          </tr>
        </thead>
        <tbody>
          {regions.composite.map((r) => (
            <tr key={r.id} data-region={r.name}>
              <td class="name">{r.name}</td>
              <td class="name">
                {(r.upstreamRegions ?? [])
                  .filter((u): u is UpstreamRegion => !!u)
                  .map((u) => `${u.backend?.name || backendName(u.backendID)}/${u.name}`)
                  .join(", ")}
              </td>
              <td>
                {r.dataShards <= 1 ? "replicated" : "erasure coded"} ({r.dataShards} data, {r.parityShards} parity
                {r.discardDataShards ? ", data shards discarded" : ""})
              </td>
              <td>{r.performanceProfile}</td>
              <td>{r.state}</td>
              <td>{r.default ? "default" : ""}</td>
              {rowActions(r, () => call("RemoveCompositeRegions", { names: [r.name] }))}
            </tr>
          ))}
          {regions.loaded && regions.composite.length === 0 && (
            <tr>
              <td colSpan={7}>No composite regions.</td>
            </tr>
          )}
        </tbody>
      </table>
      {admin && (
        <div class="forms">
          <AddSimpleRegion backends={backends.data?.backends ?? []} onAdded={regions.reload} />
          <AddCompositeRegion simple={regions.simple} onAdded={regions.reload} />
        </div>
      )}
    </section>
  );
}

// A simple region's virtual name and its backend's region, changed together.
function RenameRegion({ region, upstream, onDone }: { region: Region; upstream: UpstreamRegion; onDone: () => void }) {
  const [vRegion, setVRegion] = useState(region.name);
  const [newRegion, setNewRegion] = useState(upstream.name);
  const rename = useAction();
  return (
    <form class="inline-form rename-region" onSubmit={(e) => {
      e.preventDefault();
      void rename.run(() => call("UpdateRegion", {
        backendID: upstream.backendID,
        region: upstream.name,
        newRegion,
        newVRegion: vRegion,
      })).then((ok) => ok && onDone());
    }}>
      <Field label="Virtual region name">
        <input name="newVRegion" required value={vRegion} onInput={(e) => setVRegion(e.currentTarget.value)} />
      </Field>
      <Field label="Upstream region">
        <input name="newRegion" required value={newRegion} onInput={(e) => setNewRegion(e.currentTarget.value)} />
      </Field>
      <button type="submit" disabled={rename.busy}>
        Save
      </button>
      <Failure text={rename.error} />
    </form>
  );
}

function AddSimpleRegion({ backends, onAdded }: { backends: Backend[]; onAdded: () => void }) {
  const [backendID, setBackendID] = useState("");
  const [region, setRegion] = useState("");
  const [vRegion, setVRegion] = useState("");
  const add = useAction();
  const submit = async (e: Event) => {
    e.preventDefault();
    const id = backendID || backends[0]?.id || "";
    if (await add.run(() => call("AddRegion", { backendID: id, region, vRegion }),
      `Region ${vRegion} added.`)) {
      setRegion("");
      setVRegion("");
      onAdded();
    }
  };
  return (
    <form class="card add-simple-region" onSubmit={submit}>
      <h3>Add a simple region</h3>
      <Field label="Backend">
        <select name="backendID" value={backendID || backends[0]?.id} onChange={(e) => setBackendID(e.currentTarget.value)}>
          {backends.map((b) => (
            <option key={b.id} value={b.id}>
              {b.name}
            </option>
          ))}
        </select>
      </Field>
      <Field label="Upstream region">
        <input name="region" required value={region} onInput={(e) => setRegion(e.currentTarget.value)} />
      </Field>
      <Field label="Virtual region name">
        <input name="vRegion" required value={vRegion} onInput={(e) => setVRegion(e.currentTarget.value)} />
      </Field>
      <Failure text={add.error} />
      <Done text={add.done} />
      <button type="submit" disabled={add.busy}>
        Add simple region
      </button>
    </form>
  );
}

function AddCompositeRegion({ simple, onAdded }: { simple: Region[]; onAdded: () => void }) {
  const [name, setName] = useState("");
  const [members, setMembers] = useState<string[]>([]);
  const [layout, setLayout] = useState("replicated");
  const [dataShards, setDataShards] = useState(1);
  const [discard, setDiscard] = useState(false);
  const [profile, setProfile] = useState("balanced");
  const add = useAction();
  // A member is named by its backend and upstream region.
  const entryOf = (r: Region) => {
    const up = r.upstreamRegions?.[0];
    return up ? `${up.backendID}:${up.name}` : "";
  };
  const submit = async (e: Event) => {
    e.preventDefault();
    const erasure = layout === "erasure";
    const params = {
      name,
      simpleRegions: members,
      dispersal: erasure ? "kolvi" : "",
      dataShards: erasure ? dataShards : 1,
      discardDataShards: erasure && discard,
      profile: erasure ? profile : "",
    };
    if (await add.run(() => call("AddCompositeRegion", params), `Region ${name} added.`)) {
      setName("");
      setMembers([]);
      onAdded();
    }
  };
  return (
    <form class="card add-composite-region" onSubmit={submit}>
      <h3>Add a composite region</h3>
      <Field label="Name">
        <input name="compositeName" required value={name} onInput={(e) => setName(e.currentTarget.value)} />
      </Field>
      <CheckList legend="Member regions" name="member" picked={members} onChange={setMembers}
        items={simple.map((r) => ({ id: entryOf(r), label: r.name, tag: r.name }))} />
      <Field label="Layout">
        <select name="layout" value={layout} onChange={(e) => setLayout(e.currentTarget.value)}>
          <option value="replicated">Replicated (a full copy in every member)</option>
          <option value="erasure">Erasure coded</option>
        </select>
      </Field>
      {layout === "erasure" && (
        <>
          <Field label="Data shards">
            <input name="dataShards" type="number" min={1} value={dataShards}
              onInput={(e) => setDataShards(Number(e.currentTarget.value))} />
          </Field>
          <label class="check">
            <input type="checkbox" name="discardDataShards" checked={discard}
              onChange={(e) => setDiscard(e.currentTarget.checked)} />
            Discard data shards
          </label>
          <Field label="Performance profile">
            <select name="profile" value={profile} onChange={(e) => setProfile(e.currentTarget.value)}>
              {profiles.map((p) => (
                <option key={p} value={p}>
                  {p}
                </option>
              ))}
            </select>
          </Field>
        </>
      )}
      <Failure text={add.error} />
      <Done text={add.done} />
      <button type="submit" disabled={add.busy}>
        Add composite region
      </button>
    </form>
  );
}
