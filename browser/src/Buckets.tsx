import { useEffect, useState } from "preact/hooks";
import { objectsHref } from "./route";
import { call } from "./rpc";

interface Bucket {
  name: string;
  creationDate: string;
  regions?: { virtualName: string }[];
  // "Disabled", "Enabled" or "Suspended".
  versioning?: string;
  encryption?: { enabled: boolean };
  caching?: { enabled: boolean };
}

export function Buckets() {
  const [buckets, setBuckets] = useState<Bucket[] | null>(null);
  const [filter, setFilter] = useState("");
  // A failed call is no empty list: the table says why instead.
  const [error, setError] = useState("");

  const load = () => {
    call<{ buckets: Bucket[] }>("ListBuckets")
      .then((r) => {
        setBuckets(r.buckets ?? []);
        setError("");
      })
      .catch((e: Error) => {
        setBuckets([]);
        setError(e.message);
      });
  };
  useEffect(load, []);

  const shown = (buckets ?? []).filter((b) => b.name.toLowerCase().includes(filter.toLowerCase()));
  return (
    <section>
      <div class="toolbar">
        <h2>Virtual Buckets</h2>
        <input type="search" placeholder="Search" value={filter} aria-label="Search buckets"
          onInput={(e) => setFilter(e.currentTarget.value)} />
        <button type="button" onClick={load}>
          Reload
        </button>
      </div>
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
              <th>Name</th>
              <th>Region</th>
              <th>Created</th>
              <th>Flags</th>
            </tr>
          </thead>
          <tbody>
            {shown.map((b) => (
              <tr key={b.name}>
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
                <td colSpan={4}>No buckets.</td>
              </tr>
            )}
          </tbody>
        </table>
      )}
    </section>
  );
}

export function formatDate(iso: string | undefined): string {
  if (!iso) return "";
  const d = new Date(iso);
  return isNaN(d.getTime()) || d.getTime() <= 0 ? "" : d.toLocaleString();
}
