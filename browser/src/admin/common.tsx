// What the administration views share: loading a call's result into state,
// a failure line, a confirming button and the permission probes.
import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import { call } from "../rpc";
import { storedToken } from "../token";

// The calls whose failures only the calling view shows; every other
// failure is also a pop-up.
const quiet = new Set([
  "AddBackend",
  "CreateSync",
  "CreateVirtualBucket",
  "GetBucketInfo",
  "GetBucketPolicy",
  "PutBucketPolicy",
  "ListObjects",
  "ListObjectVersions",
  "GetUser",
  "UpdateUser",
  "GetGroup",
  "UpdateGroup",
  "GetPolicy",
  "ListPolicyVersions",
  "ListEntitiesForPolicy",
  "ListAccessKeys",
  "IsS3ActionAllowed",
]);

// A call's result for the view: null while it runs; the failure as text in
// place (and as a pop-up unless the call is a quiet one).
export function useCall<T>(method: string, params: object = {}, deps: unknown[] = []) {
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState("");
  const [round, setRound] = useState(0);
  useEffect(() => {
    let live = true;
    call<T>(method, params, { silent: quiet.has(method) })
      .then((r) => {
        if (!live) return;
        setData(r);
        setError("");
      })
      .catch((e: Error) => {
        if (!live) return;
        setData(null);
        setError(e.message);
      });
    return () => {
      live = false;
    };
  }, [...deps, round]);
  return { data, error, reload: () => setRound((n) => n + 1) };
}

// Runs one change; its failure (or a batch's warning) becomes the form's
// error, its success the notice. Returns whether it succeeded.
export function useAction() {
  const [error, setError] = useState("");
  const [done, setDone] = useState("");
  const [busy, setBusy] = useState(false);
  const run = async (what: () => Promise<unknown>, success = ""): Promise<boolean> => {
    setBusy(true);
    setError("");
    setDone("");
    try {
      const r = (await what()) as { warning?: string } | undefined;
      if (r && typeof r === "object" && typeof r.warning === "string" && r.warning) {
        setError(r.warning);
        return false;
      }
      setDone(success);
      return true;
    } catch (e) {
      setError((e as Error).message);
      return false;
    } finally {
      setBusy(false);
    }
  };
  return { error, done, busy, run, setError };
}

export function Failure({ text }: { text: string }) {
  return text ? (
    <p class="error" role="alert">
      {text}
    </p>
  ) : null;
}

export function Done({ text }: { text: string }) {
  return text ? (
    <p class="done" role="status">
      {text}
    </p>
  ) : null;
}

// A removal asks once more in the page (no browser dialog).
export function ConfirmButton({ label, onConfirm, disabled }: {
  label: string;
  onConfirm: () => void;
  disabled?: boolean;
}) {
  const [asking, setAsking] = useState(false);
  if (!asking) {
    return (
      <button type="button" class="danger" disabled={disabled} onClick={() => setAsking(true)}>
        {label}
      </button>
    );
  }
  return (
    <span class="confirm">
      Sure?{" "}
      <button type="button" class="danger" onClick={() => {
        setAsking(false);
        onConfirm();
      }}>
        Yes, {label.toLowerCase()}
      </button>{" "}
      <button type="button" onClick={() => setAsking(false)}>
        Cancel
      </button>
    </span>
  );
}

export function Field({ label, children }: { label: string; children: ComponentChildren }) {
  return (
    <label class="field">
      <span>{label}</span>
      {children}
    </label>
  );
}

// The probes. IsAdmin is asked once per token; a failed probe shows nothing
// and is asked again by the next view.
let adminProbe: { token: string | null; answer: Promise<boolean> } | null = null;

function askAdmin(): Promise<boolean> {
  const token = storedToken();
  if (!adminProbe || adminProbe.token !== token) {
    const probe = {
      token,
      answer: call<{ isAdmin?: boolean }>("IsAdmin", {}, { silent: true }).then(
        (r) => r.isAdmin === true,
        () => {
          if (adminProbe === probe) adminProbe = null;
          return false;
        },
      ),
    };
    adminProbe = probe;
  }
  return adminProbe.answer;
}

export function useIsAdmin(): boolean {
  const [admin, setAdmin] = useState(false);
  useEffect(() => {
    let live = true;
    void askAdmin().then((a) => live && setAdmin(a));
    return () => {
      live = false;
    };
  }, []);
  return admin;
}

// The console offers an action when IsS3ActionAllowed allows it.
export function useAllowed(actions: string[], bucketName = "", objectName = ""): Record<string, boolean> {
  const [allowed, setAllowed] = useState<Record<string, boolean>>({});
  useEffect(() => {
    let live = true;
    void Promise.all(
      actions.map((action) =>
        call<{ allowed?: boolean }>("IsS3ActionAllowed", { action, bucketName, objectName }, { silent: true }).then(
          (r) => [action, r.allowed === true] as const,
          () => [action, false] as const,
        ),
      ),
    ).then((answers) => live && setAllowed(Object.fromEntries(answers)));
    return () => {
      live = false;
    };
  }, [actions.join(","), bucketName, objectName]);
  return allowed;
}

// A list of checkboxes choosing some of items (by id); tag, when given, is
// the box's value in the page.
export function CheckList({ legend, name, items, picked, onChange, disabled }: {
  legend: string;
  name: string;
  items: { id: string; label: string; tag?: string }[];
  picked: string[];
  onChange: (picked: string[]) => void;
  disabled?: boolean;
}) {
  return (
    <fieldset>
      <legend>{legend}</legend>
      {items.map((it) => (
        <label class="check" key={it.id}>
          <input type="checkbox" name={name} value={it.tag ?? it.id} checked={picked.includes(it.id)} disabled={disabled}
            onChange={(e) => onChange(e.currentTarget.checked ? [...picked, it.id] : picked.filter((p) => p !== it.id))} />
          {it.label}
        </label>
      ))}
    </fieldset>
  );
}

// One of choices (by id) picked and added; nothing shows while there is
// nothing to choose.
export function PickAndAdd({ label, name, button, choices, onAdd }: {
  label: string;
  name: string;
  button: string;
  choices: { id: string; label: string }[];
  onAdd: (id: string) => void;
}) {
  const [pick, setPick] = useState("");
  if (choices.length === 0) return null;
  // A choice taken meanwhile falls back to the first.
  const chosen = choices.some((c) => c.id === pick) ? pick : choices[0].id;
  return (
    <form class="inline-form" onSubmit={(e) => {
      e.preventDefault();
      onAdd(chosen);
    }}>
      <Field label={label}>
        <select name={name} value={chosen} onChange={(e) => setPick(e.currentTarget.value)}>
          {choices.map((c) => (
            <option key={c.id} value={c.id}>
              {c.label}
            </option>
          ))}
        </select>
      </Field>
      <button type="submit">{button}</button>
    </form>
  );
}

// Dates and sizes as the other views show them.
export { formatDate as formatTime } from "../Buckets";
export { formatSize as formatBytes } from "../Objects";
