// The versions of one object: download one, show its metadata, remove one.
import { useEffect, useRef, useState } from "preact/hooks";
import { formatDate, formatSize } from "./format";
import { call } from "./rpc";
import { Confirm, ErrorText, Panel } from "./ui";

export interface Version {
  name: string;
  versionID?: string;
  lastModified?: string;
  size?: number;
  isDeleteMarker?: boolean;
  isLatest?: boolean;
}

interface VersionPage {
  objects?: Version[];
  nextmarker?: string;
  nextversionidmarker?: string;
  istruncated?: boolean;
}

// The listing by prefix holds other keys that start with the name too; the
// pages go on while they can still hold versions of it.
const mostPages = 20;

export async function versionsOf(bucket: string, name: string): Promise<Version[]> {
  const found: Version[] = [];
  let marker = "";
  let versionIDMarker = "";
  for (let i = 0; i < mostPages; i++) {
    const p = await call<VersionPage>(
      "ListObjectVersions",
      { bucketName: bucket, prefix: name, marker, versionIDMarker },
      { silent: true },
    );
    const page = p.objects ?? [];
    found.push(...page.filter((v) => v.name === name));
    const last = page[page.length - 1];
    if (!p.istruncated || !last || last.name > name) break;
    marker = p.nextmarker ?? "";
    versionIDMarker = p.nextversionidmarker ?? "";
  }
  return found;
}

export function Versions({
  bucket,
  name,
  onClose,
  onDownload,
  onMetadata,
  onChanged,
  mayDelete,
}: {
  bucket: string;
  name: string;
  onClose: () => void;
  onDownload: (versionID: string) => void;
  onMetadata: (versionID: string) => void;
  onChanged: () => void;
  mayDelete: boolean;
}) {
  const [versions, setVersions] = useState<Version[] | null>(null);
  const [error, setError] = useState("");
  const [removing, setRemoving] = useState<string | null>(null);
  // The object on screen: the versions of the one shown before, arriving
  // late, would offer its version ids for this name.
  const shown = useRef("");
  const load = () => {
    const which = JSON.stringify([bucket, name]);
    shown.current = which;
    setError("");
    versionsOf(bucket, name)
      .then((v) => {
        if (shown.current === which) setVersions(v);
      })
      .catch((e: Error) => {
        if (shown.current !== which) return;
        setVersions([]);
        setError(e.message);
      });
  };
  useEffect(() => {
    setVersions(null);
    setRemoving(null);
    load();
  }, [bucket, name]);

  const remove = async (versionID: string) => {
    const which = shown.current;
    await call("RemoveObject", { bucketname: bucket, objects: [{ name, versionID }], versionDelete: true });
    onChanged();
    // Another object's versions may be on screen by now.
    if (shown.current !== which) return;
    setRemoving(null);
    load();
  };

  return (
    <Panel title={`Versions of ${name}`} onClose={onClose}>
      <ErrorText text={error} />
      {removing !== null && (
        <Confirm question={`Remove version ${removing} for good?`} action="Remove version"
          onDone={() => remove(removing)} onCancel={() => setRemoving(null)} />
      )}
      {versions === null ? (
        <p>Loading…</p>
      ) : (
        <table class="versions">
          <thead>
            <tr>
              <th>Version</th>
              <th>Size</th>
              <th>Last modified</th>
              <th></th>
            </tr>
          </thead>
          <tbody>
            {versions.map((v) => (
              <tr key={v.versionID}>
                <td class="version">
                  {v.versionID}
                  {v.isLatest && <span class="tag">latest</span>}
                  {v.isDeleteMarker && <span class="tag">delete marker</span>}
                </td>
                <td>{v.isDeleteMarker ? "" : formatSize(v.size)}</td>
                <td>{formatDate(v.lastModified)}</td>
                <td class="actions">
                  {!v.isDeleteMarker && (
                    <>
                      <button type="button" onClick={() => onDownload(v.versionID ?? "")}>
                        Download
                      </button>
                      <button type="button" onClick={() => onMetadata(v.versionID ?? "")}>
                        Metadata
                      </button>
                    </>
                  )}
                  {mayDelete && (
                    <button type="button" class="danger" onClick={() => setRemoving(v.versionID ?? "")}>
                      Remove
                    </button>
                  )}
                </td>
              </tr>
            ))}
            {versions.length === 0 && !error && (
              <tr>
                <td colSpan={4}>No versions.</td>
              </tr>
            )}
          </tbody>
        </table>
      )}
    </Panel>
  );
}
