import { useEffect, useState } from "preact/hooks";
import { formatDate } from "./format";
import { actionAllowed } from "./probe";
import { objectsHref } from "./route";
import { call } from "./rpc";
import { Confirm, ErrorText, toggled } from "./ui";

export { formatDate };

interface Bucket {
  name: string;
  creationDate: string;
  regions?: { virtualName: string }[];
  // "Disabled", "Enabled" or "Suspended".
  versioning?: string;
  encryption?: { enabled: boolean };
  caching?: { enabled: boolean };
}

interface Region {
  id: string;
  name: string;
  state?: string;
  restricted?: boolean;
}

// The regions a bucket can be made in: the simple and the composite ones
// that are active and open to buckets.
async function bucketRegions(): Promise<Region[]> {
  const [simple, composite] = await Promise.all([
    call<{ regions?: Record<string, Region> }>("GetSimpleRegions", {}).then((r) => Object.values(r.regions ?? {})),
    call<{ regions?: Region[] }>("GetCompositeRegions").then((r) => r.regions ?? []),
  ]);
  return [...simple, ...composite].filter((r) => (!r.state || r.state === "active") && !r.restricted);
}

function CreateBucket({ onCreated, onCancel }: { onCreated: (name: string) => void; onCancel: () => void }) {
  const [regions, setRegions] = useState<Region[] | null>(null);
  const [name, setName] = useState("");
  const [region, setRegion] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    bucketRegions()
      .then((r) => {
        setRegions(r);
        setRegion(r[0]?.name ?? "");
      })
      .catch(() => setRegions([]));
  }, []);
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError("");
    try {
      await call("CreateVirtualBucket", { name, vregion: region }, { silent: true });
      onCreated(name);
    } catch (err) {
      setError((err as Error).message);
    } finally {
      setBusy(false);
    }
  };
  return (
    <form class="create-bucket" onSubmit={submit}>
      <label>
        Name <input name="bucketName" required value={name} onInput={(e) => setName(e.currentTarget.value)} />
      </label>
      <label>
        Region{" "}
        <select name="region" value={region} onChange={(e) => setRegion(e.currentTarget.value)}>
          {(regions ?? []).map((r) => (
            <option key={r.id || r.name} value={r.name}>
              {r.name}
            </option>
          ))}
        </select>
      </label>
      <button type="submit" disabled={busy || !region}>
        Create
      </button>
      <button type="button" onClick={onCancel}>
        Cancel
      </button>
      <ErrorText text={error} />
    </form>
  );
}

export function Buckets() {
  const [buckets, setBuckets] = useState<Bucket[] | null>(null);
  const [filter, setFilter] = useState("");
  // A failed call is no empty list: the table says why instead.
  const [error, setError] = useState("");
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [creating, setCreating] = useState(false);
  const [removing, setRemoving] = useState<string[] | null>(null);
  const [mayCreate, setMayCreate] = useState(false);
  // The buckets the user may remove, asked per bucket.
  const [removable, setRemovable] = useState<Set<string>>(new Set());

  useEffect(() => {
    void actionAllowed("s3:CreateBucket", "").then(setMayCreate);
  }, []);

  const load = () => {
    call<{ buckets: Bucket[] }>("ListBuckets")
      .then((r) => {
        const all = r.buckets ?? [];
        setBuckets(all);
        setError("");
        setSelected((s) => new Set([...s].filter((n) => all.some((b) => b.name === n))));
        void Promise.all(all.map((b) => actionAllowed("s3:DeleteBucket", b.name))).then((ok) =>
          setRemovable(new Set(all.filter((_, i) => ok[i]).map((b) => b.name))),
        );
      })
      .catch((e: Error) => {
        setBuckets([]);
        setError(e.message);
      });
  };
  useEffect(load, []);

  const shown = (buckets ?? []).filter((b) => b.name.toLowerCase().includes(filter.toLowerCase()));
  const chosen = [...selected];
  const toggle = (name: string, on: boolean) => setSelected((s) => toggled(s, name, on));
  const remove = async (names: string[]) => {
    await call("RemoveBuckets", { bucketNames: names });
    setRemoving(null);
    setSelected(new Set());
    load();
  };
  return (
    <section>
      <div class="toolbar">
        <h2>Virtual Buckets</h2>
        <input type="search" placeholder="Search" value={filter} aria-label="Search buckets"
          onInput={(e) => setFilter(e.currentTarget.value)} />
        <button type="button" onClick={load}>
          Reload
        </button>
        {mayCreate && (
          <button type="button" onClick={() => setCreating(true)}>
            Create bucket
          </button>
        )}
        {removable.size > 0 && (
          <button type="button" class="danger" disabled={!chosen.length || chosen.some((n) => !removable.has(n))}
            onClick={() => setRemoving(chosen)}>
            Remove
          </button>
        )}
      </div>
      {creating && (
        <CreateBucket
          onCancel={() => setCreating(false)}
          onCreated={() => {
            setCreating(false);
            load();
          }}
        />
      )}
      {removing && (
        <Confirm
          question={removing.length === 1 ? `Remove the bucket ${removing[0]}?` : `Remove ${removing.length} buckets?`}
          action="Remove"
          onDone={() => remove(removing)}
          onCancel={() => setRemoving(null)}
        />
      )}
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      {buckets === null ? (
        <p>Loading…</p>
      ) : (
        <table class="buckets">
          <thead>
            <tr>
              <th class="select"></th>
              <th>Name</th>
              <th>Region</th>
              <th>Created</th>
              <th>Flags</th>
            </tr>
          </thead>
          <tbody>
            {shown.map((b) => (
              <tr key={b.name}>
                <td class="select">
                  {removable.has(b.name) && (
                    <input type="checkbox" aria-label={`Select ${b.name}`} checked={selected.has(b.name)}
                      onChange={(e) => toggle(b.name, e.currentTarget.checked)} />
                  )}
                </td>
                <td>
                  <a href={objectsHref(b.name)}>{b.name}</a>
                </td>
                <td>{[...new Set((b.regions ?? []).map((r) => r.virtualName))].join(", ")}</td>
                <td>{formatDate(b.creationDate)}</td>
                <td class="flags">
                  {[
                    b.encryption?.enabled && "encrypted",
                    b.caching?.enabled && "cached",
                    b.versioning === "Enabled" && "versioned",
                    b.versioning === "Suspended" && "versioning suspended",
                  ]
                    .filter(Boolean)
                    .join(", ")}
                </td>
              </tr>
            ))}
            {shown.length === 0 && !error && (
              <tr>
                <td colSpan={5}>No buckets.</td>
              </tr>
            )}
          </tbody>
        </table>
      )}
    </section>
  );
}
