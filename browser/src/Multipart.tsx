// The bucket's open multipart uploads, their parts, and aborting one.
import { useEffect, useState } from "preact/hooks";
import { formatDate, formatSize } from "./format";
import { call } from "./rpc";
import { Confirm, ErrorText, Panel } from "./ui";

interface Upload {
  key: string;
  uploadId: string;
  initiated?: string;
  initiator?: string;
}

interface Part {
  partNumber: number;
  size?: number;
  lastModified?: string;
  eTag?: string;
}

function Parts({ bucket, upload }: { bucket: string; upload: Upload }) {
  const [parts, setParts] = useState<Part[] | null>(null);
  const [error, setError] = useState("");
  useEffect(() => {
    call<{ parts?: Part[] }>("ListObjectParts", {
      bucketName: bucket,
      objectName: upload.key,
      uploadId: upload.uploadId,
      partNumberMarker: 0,
      maxParts: 1000,
    })
      .then((r) => setParts(r.parts ?? []))
      // A failure is no upload without parts.
      .catch((e: Error) => setError(e.message));
  }, [bucket, upload.uploadId]);
  if (error) return <ErrorText text={error} />;
  if (parts === null) return <p>Loading…</p>;
  if (!parts.length) return <p class="muted">No parts yet.</p>;
  return (
    <ol class="parts">
      {parts.map((p) => (
        <li key={p.partNumber}>
          Part {p.partNumber}: {formatSize(p.size)}, {formatDate(p.lastModified)}
        </li>
      ))}
    </ol>
  );
}

export function Multipart({ bucket, mayAbort, onClose }: { bucket: string; mayAbort: boolean; onClose: () => void }) {
  const [uploads, setUploads] = useState<Upload[] | null>(null);
  const [open, setOpen] = useState<string | null>(null);
  const [aborting, setAborting] = useState<Upload | null>(null);
  const [error, setError] = useState("");
  const load = () => {
    setError("");
    call<{ uploads?: Upload[] }>("ListMultipartUploads", { bucketName: bucket })
      .then((r) => setUploads(r.uploads ?? []))
      // A failed listing is no empty one: the list goes and the reason shows.
      .catch((e: Error) => {
        setUploads(null);
        setError(e.message);
      });
  };
  useEffect(load, [bucket]);

  const abort = async (u: Upload) => {
    await call("AbortMultipartUpload", { bucketName: bucket, objectName: u.key, uploadId: u.uploadId });
    setAborting(null);
    load();
  };

  return (
    <Panel title="Multipart uploads" onClose={onClose}>
      {aborting && (
        <Confirm question={`Abort the upload of ${aborting.key}?`} action="Abort upload"
          onDone={() => abort(aborting)} onCancel={() => setAborting(null)} />
      )}
      <ErrorText text={error} />
      {uploads === null ? (
        !error && <p>Loading…</p>
      ) : (
        <ul class="multipart">
          {uploads.map((u) => (
            <li key={u.uploadId}>
              <div class="row">
                <span class="name">{u.key}</span> <span class="muted">{formatDate(u.initiated)}</span>
                <button type="button" onClick={() => setOpen(open === u.uploadId ? null : u.uploadId)}>
                  {open === u.uploadId ? "Hide parts" : "Parts"}
                </button>
                {mayAbort && (
                  <button type="button" class="danger" onClick={() => setAborting(u)}>
                    Abort
                  </button>
                )}
              </div>
              {open === u.uploadId && <Parts bucket={bucket} upload={u} />}
            </li>
          ))}
          {uploads.length === 0 && <li class="muted">No open uploads.</li>}
        </ul>
      )}
      <button type="button" onClick={load}>
        Reload
      </button>
    </Panel>
  );
}
