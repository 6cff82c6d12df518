// The bucket policy editor: load (from the server or a local file), edit,
// save, delete.
import { useEffect, useState } from "preact/hooks";
import { call } from "./rpc";
import { Confirm, ErrorText, Panel } from "./ui";

// Shown indented; a text that is no JSON is shown as it is.
function pretty(text: string): string {
  try {
    return JSON.stringify(JSON.parse(text), null, 2);
  } catch {
    return text;
  }
}

// The server's answer for a bucket without a policy.
const noPolicy = "The bucket policy does not exist";

export function Policy({
  bucket,
  maySave,
  mayDelete,
  onClose,
}: {
  bucket: string;
  maySave: boolean;
  mayDelete: boolean;
  onClose: () => void;
}) {
  const [text, setText] = useState<string | null>(null);
  const [stored, setStored] = useState(false);
  const [error, setError] = useState("");
  const [status, setStatus] = useState("");
  const [deleting, setDeleting] = useState(false);
  const [busy, setBusy] = useState(false);

  // Set when the stored policy could not be read: no editor then, since an
  // empty one saved would replace a policy the user never saw.
  const [unread, setUnread] = useState("");
  const load = () => {
    setError("");
    call<{ policyDocument?: string }>("GetBucketPolicy", { bucketName: bucket }, { silent: true })
      .then((r) => {
        setText(pretty(r.policyDocument ?? ""));
        setStored(true);
        setUnread("");
      })
      .catch((e: Error) => {
        if (e.message === noPolicy) {
          // The usual answer for a new bucket: an empty editor.
          setText("");
          setStored(false);
          setUnread("");
        } else {
          setText(null);
          setUnread(e.message);
        }
      });
  };
  useEffect(load, [bucket]);

  const save = async (e: Event) => {
    e.preventDefault();
    setError("");
    setStatus("");
    setBusy(true);
    try {
      await call("PutBucketPolicy", { bucketName: bucket, policyDocument: text ?? "" }, { silent: true });
      setStatus("Saved.");
      load();
    } catch (err) {
      setError((err as Error).message);
    } finally {
      setBusy(false);
    }
  };
  const remove = async () => {
    await call("DeleteBucketPolicy", { bucketName: bucket });
    setDeleting(false);
    setText("");
    setStored(false);
    setStatus("Deleted.");
  };
  const fromFile = async (input: HTMLInputElement) => {
    const f = input.files?.[0];
    input.value = "";
    if (f) setText(pretty(await f.text()));
  };

  return (
    <Panel title="Bucket policy" onClose={onClose}>
      {deleting && (
        <Confirm question={`Delete the policy of ${bucket}?`} action="Delete policy" onDone={remove}
          onCancel={() => setDeleting(false)} />
      )}
      {unread ? (
        <>
          <ErrorText text={unread} />
          <button type="button" onClick={load}>
            Try again
          </button>
        </>
      ) : text === null ? (
        <p>Loading…</p>
      ) : (
        <form class="policy" onSubmit={save}>
          <textarea name="policy" rows={16} spellcheck={false} value={text} readOnly={!maySave}
            aria-label="Policy document" onInput={(e) => setText(e.currentTarget.value)} />
          <ErrorText text={error} />
          {status && <p role="status">{status}</p>}
          {maySave && (
            <>
              <label class="file">
                Load from a file
                <input type="file" name="policyFile" accept=".json,application/json,text/plain"
                  onChange={(e) => void fromFile(e.currentTarget)} />
              </label>
              <button type="submit" disabled={busy}>
                Save
              </button>
            </>
          )}
          {mayDelete && stored && (
            <button type="button" class="danger" onClick={() => setDeleting(true)}>
              Delete
            </button>
          )}
        </form>
      )}
    </Panel>
  );
}
