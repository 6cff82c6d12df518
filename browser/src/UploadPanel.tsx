// Uploads into the folder on screen: chosen files, or a whole folder with or
// without its top folder in the names.
import { useEffect, useState } from "preact/hooks";
import { folderItems, uploadAll, uploadSummary, type UploadItem, type UploadProgress } from "./transfer";
import { Panel } from "./ui";

// The batch on its way, kept outside the panel: closing the panel, or
// opening another tool, leaves it running, and the panel shows it again
// when opened.
interface Batch {
  into: string;
  progress: UploadProgress[];
  summary: string;
  busy: boolean;
  abort: AbortController;
}

let batch: Batch | null = null;
const listeners = new Set<() => void>();
const changed = () => listeners.forEach((l) => l());

// Signing out ends what the last user started.
export function cancelUploads(): void {
  batch?.abort.abort();
}

function useBatch(): Batch | null {
  const [, setTick] = useState(0);
  useEffect(() => {
    const l = () => setTick((t) => t + 1);
    listeners.add(l);
    return () => void listeners.delete(l);
  }, []);
  return batch;
}

export function UploadPanel({
  bucket,
  prefix,
  onClose,
  onUploaded,
}: {
  bucket: string;
  prefix: string;
  onClose: () => void;
  onUploaded: () => void;
}) {
  const [keepTop, setKeepTop] = useState(true);
  const into = prefix ? `${bucket}/${prefix}` : bucket;
  const shown = useBatch();
  const busy = !!shown?.busy;

  const start = async (items: UploadItem[]) => {
    if (!items.length || batch?.busy) return;
    const b: Batch = {
      into,
      progress: items.map((it) => ({ path: it.path, state: "waiting" })),
      summary: "",
      busy: true,
      abort: new AbortController(),
    };
    batch = b;
    changed();
    const done = await uploadAll(
      bucket,
      prefix,
      items,
      (i, p) => {
        b.progress = b.progress.map((old, j) => (j === i ? p : old));
        changed();
      },
      b.abort.signal,
    );
    b.summary = uploadSummary(done);
    b.busy = false;
    changed();
    onUploaded();
  };
  const picked = (input: HTMLInputElement, folder: boolean) => {
    const files = [...(input.files ?? [])];
    input.value = "";
    void start(folder ? folderItems(files, keepTop) : files.map((file) => ({ file, path: file.name })));
  };

  return (
    <Panel title="Upload" onClose={onClose}>
      <p class="muted">Into {into}</p>
      <label class="file">
        Files
        <input type="file" name="files" multiple disabled={busy}
          onChange={(e) => picked(e.currentTarget, false)} />
      </label>
      <label class="file">
        Folder
        {/* The directory picker is not in the element's typings. */}
        <input type="file" name="folder" multiple disabled={busy} {...{ webkitdirectory: true }}
          onChange={(e) => picked(e.currentTarget, true)} />
      </label>
      <label class="check">
        <input type="checkbox" checked={keepTop} disabled={busy} onChange={(e) => setKeepTop(e.currentTarget.checked)} />
        Keep the folder's own name
      </label>
      {busy && (
        <button type="button" class="danger" onClick={cancelUploads}>
          Cancel uploads
        </button>
      )}
      {shown && shown.into !== into && (
        <p class="muted">
          {busy ? "Uploading" : "Uploaded"} into {shown.into}
        </p>
      )}
      {shown && shown.progress.length > 0 && (
        <ul class="uploads">
          {shown.progress.map((p, i) => (
            <li key={i} class={p.state}>
              <span class="name">{p.path}</span> <span class="state">{p.error ? `failed: ${p.error}` : p.state}</span>
            </li>
          ))}
        </ul>
      )}
      {shown?.summary && (
        <p class="summary" role="status">
          {shown.summary}
        </p>
      )}
    </Panel>
  );
}
