// An object's metadata: shown for any version, edited for the current one.
import { useEffect, useRef, useState } from "preact/hooks";
import { formatDate, formatSize } from "./format";
import { call } from "./rpc";
import { ErrorText, Panel } from "./ui";

interface MetadataReply {
  lastModified?: string;
  size?: number;
  eTag?: string;
  userDefined?: Record<string, string>;
  allowEditing?: boolean;
}

type Pair = [string, string];

export function Metadata({
  bucket,
  name,
  versionID,
  mayEdit,
  onClose,
}: {
  bucket: string;
  name: string;
  versionID: string;
  mayEdit: boolean;
  onClose: () => void;
}) {
  const [info, setInfo] = useState<MetadataReply | null>(null);
  const [pairs, setPairs] = useState<Pair[]>([]);
  const [error, setError] = useState("");
  const [saved, setSaved] = useState("");
  const [busy, setBusy] = useState(false);

  // The object on screen: a late reply for the one shown before is dropped,
  // or its metadata would be offered for saving onto this one.
  const shown = useRef("");
  const load = () => {
    const which = JSON.stringify([bucket, name, versionID]);
    shown.current = which;
    setError("");
    call<MetadataReply>("GetObjectMetadata", { bucket, object: name, versionID })
      .then((r) => {
        if (shown.current !== which) return;
        setInfo(r);
        setPairs(Object.entries(r.userDefined ?? {}).map(([k, v]) => [k, String(v)] as Pair));
      })
      .catch((e: Error) => {
        if (shown.current === which) setError(e.message);
      });
  };
  useEffect(() => {
    setInfo(null);
    setPairs([]);
    setSaved("");
    load();
  }, [bucket, name, versionID]);

  // Only the current version can be written over with new metadata, and only
  // once it has been read: saving replaces all of it.
  const editable = mayEdit && !versionID && info !== null && info.allowEditing !== false;
  const set = (i: number, at: 0 | 1, v: string) =>
    setPairs((all) => all.map((p, j) => (j === i ? ((at === 0 ? [v, p[1]] : [p[0], v]) as Pair) : p)));

  const save = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setSaved("");
    setError("");
    // The panel may show another object by the time the answer comes.
    const which = shown.current;
    try {
      const userDefined: Record<string, string> = {};
      for (const [k, v] of pairs) if (k.trim()) userDefined[k.trim()] = v;
      await call("SetObjectMetadata", { bucket, object: name, userDefined });
      if (shown.current !== which) return;
      setSaved("Saved.");
      load();
    } catch (err) {
      if (shown.current === which) setError((err as Error).message);
    } finally {
      setBusy(false);
    }
  };

  return (
    <Panel title={`Metadata of ${name}`} onClose={onClose}>
      {versionID && <p class="muted">Version {versionID}</p>}
      {info && (
        <dl class="facts">
          <dt>Size</dt>
          <dd>{formatSize(info.size)}</dd>
          <dt>Last modified</dt>
          <dd>{formatDate(info.lastModified)}</dd>
          <dt>ETag</dt>
          <dd>{info.eTag}</dd>
        </dl>
      )}
      <form class="metadata" onSubmit={save}>
        <table>
          <thead>
            <tr>
              <th>Key</th>
              <th>Value</th>
              {editable && <th></th>}
            </tr>
          </thead>
          <tbody>
            {pairs.map(([k, v], i) => (
              <tr key={i}>
                <td>
                  {editable ? (
                    <input aria-label="Key" value={k} onInput={(e) => set(i, 0, e.currentTarget.value)} />
                  ) : (
                    k
                  )}
                </td>
                <td>
                  {editable ? (
                    <input aria-label="Value" value={v} onInput={(e) => set(i, 1, e.currentTarget.value)} />
                  ) : (
                    v
                  )}
                </td>
                {editable && (
                  <td>
                    <button type="button" onClick={() => setPairs((all) => all.filter((_, j) => j !== i))}>
                      Remove
                    </button>
                  </td>
                )}
              </tr>
            ))}
            {pairs.length === 0 && (
              <tr>
                <td colSpan={3} class="muted">
                  No metadata.
                </td>
              </tr>
            )}
          </tbody>
        </table>
        {/* The save's failure is shown here, next to what was typed. */}
        <ErrorText text={error} />
        {saved && <p role="status">{saved}</p>}
        {editable && (
          <>
            <button type="button" onClick={() => setPairs((all) => [...all, ["", ""]])}>
              Add
            </button>
            <button type="submit" disabled={busy}>
              Save
            </button>
          </>
        )}
      </form>
    </Panel>
  );
}
