// Small pieces the object views share: a panel beside the listing and an
// in-page confirmation (the browser's own dialogs block the page).
import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";

export function Panel({ title, onClose, children }: { title: string; onClose: () => void; children: ComponentChildren }) {
  return (
    <aside class="panel" aria-label={title}>
      <header>
        <h3>{title}</h3>
        <button type="button" class="close" onClick={onClose} aria-label="Close">
          ×
        </button>
      </header>
      {children}
    </aside>
  );
}

export function Confirm({
  question,
  action,
  onDone,
  onCancel,
  children,
}: {
  question: string;
  action: string;
  // Runs the action; after a failure (the call's pop-up says why) the
  // question stays.
  onDone: () => Promise<void>;
  onCancel: () => void;
  children?: ComponentChildren;
}) {
  const [busy, setBusy] = useState(false);
  const go = async () => {
    setBusy(true);
    try {
      await onDone();
    } catch {
      setBusy(false);
    }
  };
  return (
    <div class="confirm" role="alertdialog" aria-label={question}>
      <p>{question}</p>
      {children}
      <button type="button" class="danger" disabled={busy} onClick={go}>
        {action}
      </button>
      <button type="button" disabled={busy} onClick={onCancel}>
        Cancel
      </button>
    </div>
  );
}

export function ErrorText({ text }: { text: string }) {
  return text ? (
    <p class="error" role="alert">
      {text}
    </p>
  ) : null;
}

// The set with name in it or not: a checkbox list's selection after one
// box changed.
export function toggled(s: Set<string>, name: string, on: boolean): Set<string> {
  const n = new Set(s);
  if (on) n.add(name);
  else n.delete(name);
  return n;
}
