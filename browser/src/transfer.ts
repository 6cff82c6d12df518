// Object transfers: uploads by PUT, download links, zip archives.
import { amzDate, call } from "./rpc";
import { storedToken } from "./token";

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

export interface UploadItem {
  file: File;
  // The object's name under the prefix: the file name, with its folder for a
  // folder upload.
  path: string;
}

export type UploadState = "waiting" | "sending" | "done" | "failed" | "cancelled";

export interface UploadProgress {
  path: string;
  state: UploadState;
  error?: string;
}

// The object's name is one escaped path segment, its slashes included: the
// browser resolves "." and ".." segments (even escaped ones) before sending,
// so "a/../b" sent segment by segment would land on "b". The server decodes
// the path before it matches the route.
export function uploadURL(bucket: string, name: string): string {
  return `${location.origin}/vorerero/upload/${encodeURIComponent(bucket)}/${encodeURIComponent(name)}`;
}

// The paths of a folder upload from the browser's relative paths
// ("top/sub/file"), with or without the top folder.
export function folderItems(files: Iterable<File>, keepTop: boolean): UploadItem[] {
  return [...files].map((file) => {
    const rel = file.webkitRelativePath || file.name;
    const path = keepTop ? rel : rel.slice(rel.indexOf("/") + 1);
    return { file, path };
  });
}

export const mostInFlight = 4;
const pacing = 200;
const pollEvery = 50;
// Counted for the page, not per batch: a second batch must not add four more.
let inFlight = 0;

async function put(bucket: string, name: string, file: File, signal: AbortSignal): Promise<void> {
  const res = await fetch(uploadURL(bucket, name), {
    method: "PUT",
    headers: { Authorization: `Bearer ${storedToken() ?? ""}`, "x-amz-date": amzDate() },
    body: file,
    signal,
  });
  if (!res.ok) {
    const text = (await res.text().catch(() => "")).trim();
    throw new Error(text || res.statusText || `HTTP ${res.status}`);
  }
}

// One PUT per file: each start waits 200 ms, then while four are on their
// way. progress hears every change; the result lists the failures. signal
// cancels what has not ended: the files not started and those on their way.
export async function uploadAll(
  bucket: string,
  prefix: string,
  items: UploadItem[],
  progress: (i: number, p: UploadProgress) => void,
  signal: AbortSignal = new AbortController().signal,
): Promise<UploadProgress[]> {
  const states: UploadProgress[] = items.map((it) => ({ path: it.path, state: "waiting" }));
  const set = (i: number, p: UploadProgress) => {
    states[i] = p;
    progress(i, p);
  };
  const running: Promise<void>[] = [];
  for (let i = 0; i < items.length; i++) {
    if (!signal.aborted) await sleep(pacing);
    while (inFlight >= mostInFlight && !signal.aborted) await sleep(pollEvery);
    const it = items[i];
    if (signal.aborted) {
      set(i, { path: it.path, state: "cancelled" });
      continue;
    }
    inFlight++;
    set(i, { path: it.path, state: "sending" });
    running.push(
      put(bucket, prefix + it.path, it.file, signal)
        .then(
          () => set(i, { path: it.path, state: "done" }),
          (e: Error) =>
            set(i, signal.aborted ? { path: it.path, state: "cancelled" } : { path: it.path, state: "failed", error: e.message }),
        )
        .finally(() => inFlight--),
    );
  }
  await Promise.all(running);
  return states;
}

export function uploadSummary(states: UploadProgress[]): string {
  const failed = states.filter((s) => s.state === "failed").length;
  const cancelled = states.filter((s) => s.state === "cancelled").length;
  const done = states.length - failed - cancelled;
  if (cancelled) return `Cancelled: ${done} of ${states.length} uploaded${failed ? `, ${failed} failed` : ""}.`;
  if (failed === 0) return `${states.length} uploaded.`;
  if (failed === states.length) return "Every upload failed.";
  return `${failed} of ${states.length} uploads failed.`;
}

// A download link for one object (a version of it), opened in a new window.
export async function openDownloadLink(bucket: string, object: string, versionID: string, expiry: number): Promise<string> {
  const r = await call<{ url: string }>("CreateObjectDownloadURL", {
    host: location.host,
    bucket,
    object,
    versionID,
    expiry,
  });
  const url = `${location.protocol}//${r.url}`;
  window.open(url, "_blank", "noopener");
  return url;
}

export interface ZipSelection {
  bucketName: string;
  prefix: string;
  // Names relative to the prefix; a folder ends with "/".
  objects: { name: string; versionID: string }[];
}

export function zipFileName(bucket: string, prefix: string): string {
  return prefix.length > 1 ? `${bucket}-${prefix.slice(0, -1)}.zip` : `${bucket}.zip`;
}

// Zips running now: leaving the page would lose them.
let zipsRunning = 0;
addEventListener("beforeunload", (e) => {
  if (zipsRunning > 0) e.preventDefault();
});

// The archive of selection, saved under its file name; signal cancels it.
export async function downloadZip(sel: ZipSelection, signal: AbortSignal): Promise<void> {
  const body = { host: location.host, ...sel, expiry: 1800 };
  const r = await call<{ url: string }>("CreateZipDownloadURL", body);
  zipsRunning++;
  try {
    const res = await fetch(`${location.protocol}//${r.url}`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
      signal,
    });
    if (res.status !== 200) {
      const text = (await res.text().catch(() => "")).trim();
      throw new Error(text || res.statusText || `HTTP ${res.status}`);
    }
    const blob = await res.blob();
    const a = document.createElement("a");
    a.href = URL.createObjectURL(blob);
    a.download = zipFileName(sel.bucketName, sel.prefix);
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 60000);
  } finally {
    zipsRunning--;
  }
}
