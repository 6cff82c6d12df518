// A policy document editor: a text area that says whether its text is
// JSON, and lays it out on request.

export function jsonProblem(text: string): string {
  try {
    JSON.parse(text);
    return "";
  } catch (e) {
    return (e as Error).message;
  }
}

// Stored documents may come URL-encoded, as the IAM protocol sends them.
export function readableDocument(doc: string | undefined): string {
  if (!doc) return "";
  let text = doc;
  if (/^%7B/i.test(text)) {
    try {
      text = decodeURIComponent(text);
    } catch {
      return doc;
    }
  }
  try {
    return JSON.stringify(JSON.parse(text), null, 2);
  } catch {
    return text;
  }
}

export const emptyPolicy = JSON.stringify(
  { Version: "2012-10-17", Statement: [{ Effect: "Allow", Action: ["s3:ListBucket"], Resource: ["arn:aws:s3:::*"] }] },
  null,
  2,
);

export function JsonEditor({ value, onChange, name = "policyDocument" }: {
  value: string;
  onChange: (text: string) => void;
  name?: string;
}) {
  const problem = jsonProblem(value);
  // The file's text replaces the editor's.
  const load = async (e: Event) => {
    const f = (e.currentTarget as HTMLInputElement).files?.[0];
    if (f) onChange(await f.text());
  };
  return (
    <div class="json-editor">
      <textarea name={name} spellcheck={false} rows={14} value={value} aria-label="Policy document"
        onInput={(e) => onChange(e.currentTarget.value)} />
      <div class="json-tools">
        <span class={problem ? "error json-state" : "json-state ok"}>{problem ? `Not JSON: ${problem}` : "Valid JSON"}</span>
        <button type="button" disabled={!!problem} onClick={() => onChange(JSON.stringify(JSON.parse(value), null, 2))}>
          Format
        </button>
        <label class="file">
          Load from file <input type="file" accept=".json,application/json,text/plain" onChange={load} />
        </label>
      </div>
    </div>
  );
}
