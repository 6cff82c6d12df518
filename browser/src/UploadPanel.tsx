// Uploads into the folder on screen: chosen files, or a whole folder with or
// without its top folder in the names.
import { useEffect, useRef, useState } from "preact/hooks";
import { folderItems, uploadAll, uploadSummary, type UploadItem, type UploadProgress } from "./transfer";
import { Panel } from "./ui";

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
  const [progress, setProgress] = useState<UploadProgress[]>([]);
  const [summary, setSummary] = useState("");
  const [busy, setBusy] = useState(false);
  const batch = useRef<AbortController | null>(null);
  // The panel is where uploads are seen: closing it, or leaving the bucket,
  // cancels what has not ended rather than leave it running unseen.
  useEffect(() => () => batch.current?.abort(), []);

  const start = async (items: UploadItem[]) => {
    if (!items.length) return;
    const abort = new AbortController();
    batch.current = abort;
    setBusy(true);
    setSummary("");
    setProgress(items.map((it) => ({ path: it.path, state: "waiting" })));
    const done = await uploadAll(
      bucket,
      prefix,
      items,
      (i, p) => setProgress((all) => all.map((old, j) => (j === i ? p : old))),
      abort.signal,
    );
    if (batch.current === abort) batch.current = null;
    setSummary(uploadSummary(done));
    setBusy(false);
    onUploaded();
  };
  const picked = (input: HTMLInputElement, folder: boolean) => {
    const files = [...(input.files ?? [])];
    input.value = "";
    void start(folder ? folderItems(files, keepTop) : files.map((file) => ({ file, path: file.name })));
  };

  return (
    <Panel title="Upload" onClose={onClose}>
      <p class="muted">Into {prefix ? `${bucket}/${prefix}` : bucket}</p>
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
        <button type="button" class="danger" onClick={() => batch.current?.abort()}>
          Cancel uploads
        </button>
      )}
      {progress.length > 0 && (
        <ul class="uploads">
          {progress.map((p, i) => (
            <li key={i} class={p.state}>
              <span class="name">{p.path}</span> <span class="state">{p.error ? `failed: ${p.error}` : p.state}</span>
            </li>
          ))}
        </ul>
      )}
      {summary && (
        <p class="summary" role="status">
          {summary}
        </p>
      )}
    </Panel>
  );
}
