import { useEffect, useRef, useState } from "preact/hooks";
import { ConnectionProfileButton } from "./admin/ConnectionProfile";
import { formatDate } from "./Buckets";
import { objectsHref } from "./route";
import { call } from "./rpc";

interface Entry {
  name: string;
  size?: number;
  lastModified?: string;
  contentType?: string;
}

interface Page {
  objects: Entry[];
  nextmarker: string;
  istruncated: boolean;
}

// Folders first, then by name without regard to case.
function byFolderThenName(a: Entry, b: Entry): number {
  const fa = a.name.endsWith("/") ? 0 : 1;
  const fb = b.name.endsWith("/") ? 0 : 1;
  return fa - fb || a.name.toLowerCase().localeCompare(b.name.toLowerCase());
}

export function formatSize(n: number | undefined): string {
  if (n === undefined) return "";
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let i = 0;
  let v = n;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return i === 0 ? `${n} B` : `${v.toFixed(1)} ${units[i]}`;
}

export function Objects({ bucket, prefix }: { bucket: string; prefix: string }) {
  const [entries, setEntries] = useState<Entry[] | null>(null);
  const [next, setNext] = useState("");
  const [error, setError] = useState("");

  // The folder on screen: a reply for one left behind is dropped, or a slow
  // listing would fill the wrong folder.
  const shown = useRef("");
  const load = (marker: string) => {
    const folder = `${bucket}/${prefix}`;
    call<Page>("ListObjects", { bucketName: bucket, prefix, marker }, { silent: true })
      .then((p) => {
        if (shown.current !== folder) return;
        setEntries((old) => [...(marker ? (old ?? []) : []), ...(p.objects ?? [])]);
        setNext(p.istruncated ? p.nextmarker : "");
        setError("");
      })
      .catch((e: Error) => {
        if (shown.current !== folder) return;
        setEntries([]);
        setNext("");
        setError(e.message);
      });
  };
  useEffect(() => {
    shown.current = `${bucket}/${prefix}`;
    setEntries(null);
    setNext("");
    load("");
  }, [bucket, prefix]);

  // The path to here, one link per folder.
  const parts = prefix.split("/").filter(Boolean);
  const crumbs = parts.map((p, i) => ({ name: p, prefix: parts.slice(0, i + 1).join("/") + "/" }));

  return (
    <section>
      <div class="toolbar">
        <h2>
          <a href="#/browse">Buckets</a> / <a href={objectsHref(bucket)}>{bucket}</a>
          {crumbs.map((c) => (
            <span key={c.prefix}>
              {" / "}
              <a href={objectsHref(bucket, c.prefix)}>{c.name}</a>
            </span>
          ))}
        </h2>
        <ConnectionProfileButton bucket={bucket} />
      </div>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      {entries === null ? (
        <p>Loading…</p>
      ) : (
        <table class="objects">
          <thead>
            <tr>
              <th>Name</th>
              <th>Size</th>
              <th>Last modified</th>
            </tr>
          </thead>
          <tbody>
            {[...entries].sort(byFolderThenName).map((o) => {
              const shortName = o.name.slice(prefix.length);
              return (
                <tr key={o.name}>
                  <td class="name">
                    {o.name.endsWith("/") ? <a href={objectsHref(bucket, o.name)}>{shortName}</a> : shortName}
                  </td>
                  <td>{o.name.endsWith("/") ? "" : formatSize(o.size)}</td>
                  <td>{formatDate(o.lastModified)}</td>
                </tr>
              );
            })}
            {entries.length === 0 && !error && (
              <tr>
                <td colSpan={3}>This folder is empty.</td>
              </tr>
            )}
          </tbody>
        </table>
      )}
      {next && (
        <button type="button" onClick={() => load(next)}>
          Show more
        </button>
      )}
    </section>
  );
}
