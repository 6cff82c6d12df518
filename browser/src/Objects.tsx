// The object browser of one bucket: a folder's listing by pages, with
// search, sorting and a selection, and the bucket's tools around it.
import { useEffect, useRef, useState } from "preact/hooks";
import { ConnectionProfileButton } from "./admin/ConnectionProfile";
import { bucketInfo, BucketSettings, type BucketInfo } from "./BucketSettings";
import { formatDate, formatSize } from "./format";
import { onLive } from "./live";
import { Metadata } from "./Metadata";
import { Multipart } from "./Multipart";
import { Policy } from "./Policy";
import { useAllowed } from "./probe";
import { objectsHref } from "./route";
import { call } from "./rpc";
import { downloadZip, openDownloadLink } from "./transfer";
import { Confirm, toggled } from "./ui";
import { UploadPanel } from "./UploadPanel";
import { Versions } from "./Versions";

export { formatSize } from "./format";

export interface Entry {
  name: string;
  size?: number;
  lastModified?: string;
  contentType?: string;
  backendIDs?: string[] | null;
}

interface Page {
  objects: Entry[];
  nextmarker: string;
  istruncated: boolean;
}

export type SortKey = "name" | "size" | "modified" | "placement";

const isFolder = (e: Entry) => e.name.endsWith("/");

// "primary" when the object is on the bucket's first backend, "secondary"
// when only elsewhere, "" when the listing does not say.
export function placement(e: Entry, primary: string | undefined): string {
  const ids = e.backendIDs ?? [];
  if (!ids.length) return "";
  return primary && ids.includes(primary) ? "primary" : "secondary";
}

// Folders first, then by the key (names without regard to case), then by
// name so that equal keys keep one order.
export function compareEntries(key: SortKey, descending: boolean, primary?: string) {
  const byName = (a: Entry, b: Entry) => a.name.toLowerCase().localeCompare(b.name.toLowerCase());
  const byKey: Record<SortKey, (a: Entry, b: Entry) => number> = {
    name: byName,
    size: (a, b) => (a.size ?? 0) - (b.size ?? 0),
    modified: (a, b) => Date.parse(a.lastModified ?? "") - Date.parse(b.lastModified ?? "") || 0,
    placement: (a, b) => placement(a, primary).localeCompare(placement(b, primary)),
  };
  return (a: Entry, b: Entry) => {
    const folders = (isFolder(a) ? 0 : 1) - (isFolder(b) ? 0 : 1);
    if (folders) return folders;
    const c = byKey[key](a, b) * (descending ? -1 : 1);
    return c || byName(a, b);
  };
}

const expiries: [number, string][] = [
  [3600, "1 hour"],
  [86400, "1 day"],
  [604800, "7 days"],
];

type Tool =
  | { kind: "upload" }
  | { kind: "versions"; name: string }
  | { kind: "metadata"; name: string; versionID: string }
  | { kind: "multipart" }
  | { kind: "policy" }
  | { kind: "settings" };

type Asking = { kind: "delete"; names: string[] } | { kind: "empty" };

interface Zip {
  id: number;
  name: string;
  abort: AbortController;
}

let nextZip = 0;

export function Objects({ bucket, prefix }: { bucket: string; prefix: string }) {
  const [entries, setEntries] = useState<Entry[] | null>(null);
  const [next, setNext] = useState("");
  const [error, setError] = useState("");
  const [search, setSearch] = useState("");
  const [sort, setSort] = useState<{ key: SortKey; descending: boolean }>({ key: "name", descending: false });
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [tool, setTool] = useState<Tool | null>(null);
  const [asking, setAsking] = useState<Asking | null>(null);
  const [allVersions, setAllVersions] = useState(false);
  const [expiry, setExpiry] = useState(expiries[0][0]);
  const [zips, setZips] = useState<Zip[]>([]);
  const [zipNote, setZipNote] = useState("");
  const [info, setInfo] = useState<BucketInfo | null>(null);

  const inFolder = prefix + "*";
  const may = useAllowed(bucket, {
    "s3:PutObject": inFolder,
    "s3:GetObject": inFolder,
    "s3:DeleteObject": inFolder,
    "s3:DeleteObjectVersion": inFolder,
    "s3:ListBucketVersions": "",
    "s3:ListBucketMultipartUploads": "",
    "s3:AbortMultipartUpload": inFolder,
    "s3:GetBucketPolicy": "",
    "s3:PutBucketPolicy": "",
    "s3:DeleteBucketPolicy": "",
    "s3:PutBucketVersioning": "",
  });

  // The folder on screen: a reply for one left behind is dropped, or a slow
  // listing would fill the wrong folder.
  const shown = useRef("");
  // The listing asked for last: a page asked before a reload, or asked twice,
  // adds nothing.
  const asked = useRef(0);
  const [paging, setPaging] = useState(false);
  const load = (marker: string) => {
    const folder = `${bucket}/${prefix}`;
    // A reload asked from a view of a folder left behind (an upload ending
    // after the user moved on) must not displace the listing on screen.
    if (shown.current !== folder) return;
    const ask = ++asked.current;
    setPaging(marker !== "");
    call<Page>("ListObjects", { bucketName: bucket, prefix, marker }, { silent: true })
      .finally(() => {
        if (asked.current === ask) setPaging(false);
      })
      .then((p) => {
        if (shown.current !== folder || asked.current !== ask) return;
        setEntries((old) => [...(marker ? (old ?? []) : []), ...(p.objects ?? [])]);
        setNext(p.istruncated ? p.nextmarker : "");
        setError("");
      })
      .catch((e: Error) => {
        if (shown.current !== folder || asked.current !== ask) return;
        setEntries([]);
        setNext("");
        setError(e.message);
      });
  };
  const reload = () => {
    if (shown.current !== `${bucket}/${prefix}`) return;
    setSelected(new Set());
    load("");
  };
  useEffect(() => {
    shown.current = `${bucket}/${prefix}`;
    setEntries(null);
    setNext("");
    setSelected(new Set());
    setSearch("");
    setAsking(null);
    load("");
  }, [bucket, prefix]);
  useEffect(() => {
    setTool(null);
    setInfo(null);
    bucketInfo(bucket)
      .then(setInfo)
      .catch(() => {});
  }, [bucket]);
  // A sync job's progress changes where the objects are.
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const off = onLive("SYNC_STATE_UPDATED", (content) => {
      const job = content as { vBucket?: string; state?: string } | null;
      if (!job || job.vBucket !== bucket || job.state === "deleted") return;
      clearTimeout(timer);
      timer = setTimeout(() => load(""), 1000);
    });
    return () => {
      off();
      clearTimeout(timer);
    };
  }, [bucket, prefix]);

  const primary = info?.backends?.[0];
  const list = (entries ?? [])
    .filter((e) => e.name.slice(prefix.length).toLowerCase().includes(search.toLowerCase()))
    .sort(compareEntries(sort.key, sort.descending, primary));
  const showPlacement = (entries ?? []).some((e) => (e.backendIDs ?? []).length > 0);
  const chosen = [...selected];
  const oneFile = chosen.length === 1 && !chosen[0].endsWith("/") ? chosen[0] : "";

  const toggle = (name: string, on: boolean) => setSelected((s) => toggled(s, name, on));
  const sortBy = (key: SortKey) =>
    setSort((s) => ({ key, descending: s.key === key ? !s.descending : false }));
  const header = (key: SortKey, label: string) => (
    <th aria-sort={sort.key === key ? (sort.descending ? "descending" : "ascending") : undefined}>
      <button type="button" class="sort" onClick={() => sortBy(key)}>
        {label}
        {sort.key === key ? (sort.descending ? " ↓" : " ↑") : ""}
      </button>
    </th>
  );

  const download = (name: string, versionID = "") => void openDownloadLink(bucket, name, versionID, expiry).catch(() => {});
  const zip = async () => {
    const z: Zip = { id: nextZip++, name: `${chosen.length} selected`, abort: new AbortController() };
    setZips((all) => [...all, z]);
    setZipNote("");
    try {
      await downloadZip(
        {
          bucketName: bucket,
          prefix,
          objects: chosen.map((n) => ({ name: n.slice(prefix.length), versionID: "" })),
        },
        z.abort.signal,
      );
    } catch (e) {
      if (!z.abort.signal.aborted) setZipNote(`The zip download failed: ${(e as Error).message}`);
    } finally {
      setZips((all) => all.filter((x) => x.id !== z.id));
    }
  };
  const remove = async (names: string[]) => {
    await call("RemoveObject", {
      bucketname: bucket,
      objects: names.map((name) => ({ name, versionID: "" })),
      versionDelete: false,
    });
    setAsking(null);
    reload();
  };
  const empty = async () => {
    await call("EmptyBucket", { bucketName: bucket, versionDelete: allVersions });
    setAsking(null);
    reload();
  };

  // The path to here, one link per folder.
  const parts = prefix.split("/").filter(Boolean);
  const crumbs = parts.map((p, i) => ({ name: p, prefix: parts.slice(0, i + 1).join("/") + "/" }));

  return (
    <div class={tool ? "browser with-panel" : "browser"}>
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
          <input type="search" placeholder="Search" aria-label="Search objects" value={search}
            onInput={(e) => setSearch(e.currentTarget.value)} />
          <ConnectionProfileButton bucket={bucket} />
        </div>
        <div class="toolbar tools">
          {may.has("s3:PutObject") && (
            <button type="button" onClick={() => setTool({ kind: "upload" })}>
              Upload
            </button>
          )}
          {may.has("s3:GetObject") && (
            <>
              <button type="button" disabled={!oneFile} onClick={() => download(oneFile)}>
                Download
              </button>
              <select aria-label="Link expiry" value={expiry} onChange={(e) => setExpiry(Number(e.currentTarget.value))}>
                {expiries.map(([s, label]) => (
                  <option key={s} value={s}>
                    {label}
                  </option>
                ))}
              </select>
              <button type="button" disabled={!chosen.length} onClick={() => void zip()}>
                Download as zip
              </button>
            </>
          )}
          {may.has("s3:DeleteObject") && (
            <>
              <button type="button" class="danger" disabled={!chosen.length}
                onClick={() => setAsking({ kind: "delete", names: chosen })}>
                Delete
              </button>
              <button type="button" class="danger" onClick={() => setAsking({ kind: "empty" })}>
                Empty bucket
              </button>
            </>
          )}
          {may.has("s3:ListBucketMultipartUploads") && (
            <button type="button" onClick={() => setTool({ kind: "multipart" })}>
              Multipart uploads
            </button>
          )}
          {may.has("s3:GetBucketPolicy") && (
            <button type="button" onClick={() => setTool({ kind: "policy" })}>
              Policy
            </button>
          )}
          <button type="button" onClick={() => setTool({ kind: "settings" })}>
            Settings
          </button>
          <button type="button" onClick={reload}>
            Reload
          </button>
        </div>
        {asking?.kind === "delete" && (
          <Confirm
            question={
              asking.names.length === 1
                ? `Delete ${asking.names[0]}?`
                : `Delete the ${asking.names.length} selected entries?`
            }
            action="Delete"
            onDone={() => remove(asking.names)}
            onCancel={() => setAsking(null)}
          />
        )}
        {asking?.kind === "empty" && (
          <Confirm question={`Delete every object of ${bucket}?`} action="Empty bucket" onDone={empty}
            onCancel={() => setAsking(null)}>
            {may.has("s3:DeleteObjectVersion") && (
              <label class="check">
                <input type="checkbox" checked={allVersions} onChange={(e) => setAllVersions(e.currentTarget.checked)} />
                Every version too
              </label>
            )}
          </Confirm>
        )}
        {(zips.length > 0 || zipNote) && (
          <ul class="zips" aria-live="polite">
            {zips.map((z) => (
              <li key={z.id} role="status">
                Preparing the zip of {z.name}…{" "}
                <button type="button" onClick={() => z.abort.abort()}>
                  Cancel
                </button>
              </li>
            ))}
            {zipNote && (
              <li role="alert" class="error">
                {zipNote}{" "}
                <button type="button" onClick={() => setZipNote("")}>
                  Dismiss
                </button>
              </li>
            )}
          </ul>
        )}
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
                <th class="select">
                  <input type="checkbox" aria-label="Select all"
                    checked={list.length > 0 && list.every((e) => selected.has(e.name))}
                    onChange={(e) => setSelected(e.currentTarget.checked ? new Set(list.map((x) => x.name)) : new Set())} />
                </th>
                {header("name", "Name")}
                {header("size", "Size")}
                {header("modified", "Last modified")}
                {showPlacement && header("placement", "Placement")}
                <th></th>
              </tr>
            </thead>
            <tbody>
              {list.map((o) => {
                const shortName = o.name.slice(prefix.length);
                return (
                  <tr key={o.name} class={selected.has(o.name) ? "selected" : ""}>
                    <td class="select">
                      <input type="checkbox" aria-label={`Select ${shortName}`} checked={selected.has(o.name)}
                        onChange={(e) => toggle(o.name, e.currentTarget.checked)} />
                    </td>
                    <td class="name">
                      {isFolder(o) ? <a href={objectsHref(bucket, o.name)}>{shortName}</a> : shortName}
                    </td>
                    <td class="size">{isFolder(o) ? "" : formatSize(o.size)}</td>
                    <td class="modified">{formatDate(o.lastModified)}</td>
                    {showPlacement && <td>{placement(o, primary)}</td>}
                    <td class="actions">
                      {!isFolder(o) && (
                        <>
                          {may.has("s3:ListBucketVersions") && (
                            <button type="button" onClick={() => setTool({ kind: "versions", name: o.name })}>
                              Versions
                            </button>
                          )}
                          <button type="button" onClick={() => setTool({ kind: "metadata", name: o.name, versionID: "" })}>
                            Metadata
                          </button>
                        </>
                      )}
                    </td>
                  </tr>
                );
              })}
              {entries.length === 0 && !error && (
                <tr>
                  <td colSpan={6}>This folder is empty.</td>
                </tr>
              )}
            </tbody>
          </table>
        )}
        {next && (
          <button type="button" disabled={paging} onClick={() => load(next)}>
            Show more
          </button>
        )}
      </section>
      {tool?.kind === "upload" && (
        <UploadPanel bucket={bucket} prefix={prefix} onClose={() => setTool(null)} onUploaded={reload} />
      )}
      {tool?.kind === "versions" && (
        <Versions
          bucket={bucket}
          name={tool.name}
          mayDelete={may.has("s3:DeleteObjectVersion")}
          onClose={() => setTool(null)}
          onDownload={(v) => download(tool.name, v)}
          onMetadata={(v) => setTool({ kind: "metadata", name: tool.name, versionID: v })}
          onChanged={reload}
        />
      )}
      {tool?.kind === "metadata" && (
        <Metadata
          bucket={bucket}
          name={tool.name}
          versionID={tool.versionID}
          mayEdit={may.has("s3:PutObject")}
          onClose={() => setTool(null)}
        />
      )}
      {tool?.kind === "multipart" && (
        <Multipart bucket={bucket} mayAbort={may.has("s3:AbortMultipartUpload")} onClose={() => setTool(null)} />
      )}
      {tool?.kind === "policy" && (
        <Policy
          bucket={bucket}
          maySave={may.has("s3:PutBucketPolicy")}
          mayDelete={may.has("s3:DeleteBucketPolicy")}
          onClose={() => setTool(null)}
        />
      )}
      {tool?.kind === "settings" && (
        <BucketSettings bucket={bucket} mayVersion={may.has("s3:PutBucketVersioning")} onClose={() => setTool(null)} />
      )}
    </div>
  );
}
