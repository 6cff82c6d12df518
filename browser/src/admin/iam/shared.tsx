// What the IAM views share: entry types, links, the policies of a user or
// a group (inline and attached), and the probes of the identity actions.
import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";
import { call } from "../../rpc";
import { ConfirmButton, Done, Failure, Field, PickAndAdd, useAction, useAllowed, useCall, useIsAdmin } from "../common";
import { JsonEditor, emptyPolicy, jsonProblem } from "./JsonEditor";

export interface User {
  userName: string;
  arn: string;
  path: string;
  userId: string;
  createDate: string;
}
export interface Group {
  groupName: string;
  arn: string;
  path: string;
  createDate: string;
}
export interface Policy {
  policyName: string;
  arn: string;
  path?: string;
  description?: string;
  defaultVersionId?: string;
  createDate?: string;
  updateDate?: string;
  type?: string;
  body?: string;
}

const seg = encodeURIComponent;
export const userHref = (u: string) => `#/iam/users/${seg(u)}/`;
export const groupHref = (g: string) => `#/iam/groups/${seg(g)}/`;
export const policyHref = (p: string) => `#/iam/policies/${seg(p)}/`;
export const inlineHref = (kind: "users" | "groups", owner: string, p: string) =>
  `#/iam/${kind}/${seg(owner)}/policies/${seg(p)}`;

// Which identity actions the caller may take: the store decides each, the
// console only hides what it would refuse.
export function useIamRights(actions: string[]): (action: string) => boolean {
  const admin = useIsAdmin();
  const allowed = useAllowed(actions);
  return (action) => admin || allowed[action] === true;
}

// A listing and its search by name: the search method while a search is
// on, the listing otherwise.
export function useSearchable<T>(listMethod: string, searchMethod: string, searchKey: string) {
  const [shown, setShown] = useState("");
  const list = useCall<T>(shown ? searchMethod : listMethod, shown ? { [searchKey]: shown } : {}, [shown]);
  return { ...list, search: setShown };
}

export function SearchBar({ title, name, onSearch, onReload, children }: {
  title: string;
  name: string;
  onSearch: (text: string) => void;
  onReload: () => void;
  children?: ComponentChildren;
}) {
  const [text, setText] = useState("");
  return (
    <form class="toolbar" onSubmit={(e) => {
      e.preventDefault();
      onSearch(text);
    }}>
      <h2>{title}</h2>
      <input type="search" name={name} placeholder="Search by name" aria-label={`Search ${title.toLowerCase()}`}
        value={text} onInput={(e) => setText(e.currentTarget.value)} />
      <button type="submit">Search</button>
      <button type="button" onClick={onReload}>
        Reload
      </button>
      {children}
    </form>
  );
}

export function IamTabs({ at }: { at: "users" | "groups" | "policies" }) {
  return (
    <nav class="tabs">
      {(["users", "groups", "policies"] as const).map((t) => (
        <a key={t} href={`#/iam/${t}`} class={t === at ? "current" : ""}>
          {t[0].toUpperCase() + t.slice(1)}
        </a>
      ))}
    </nav>
  );
}

// The policies of one user or group: its inline documents and its attached
// managed policies, with detaching, deleting, attaching and a new inline one.
export function OwnerPolicies({ kind, owner }: { kind: "users" | "groups"; owner: string }) {
  const user = kind === "users";
  const key = user ? { userName: owner } : { groupName: owner };
  const listed = useCall<{ policies: Policy[] | null }>(user ? "ListUserPolicies" : "ListGroupPolicies", key, [owner]);
  const managed = useCall<{ policies: Policy[] | null }>("ListPolicies", {});
  const rights = useIamRights(
    user
      ? ["iam:AttachUserPolicy", "iam:DetachUserPolicy", "iam:PutUserPolicy", "iam:DeleteUserPolicy"]
      : ["iam:AttachGroupPolicy", "iam:DetachGroupPolicy", "iam:PutGroupPolicy", "iam:DeleteGroupPolicy"],
  );
  const who = user ? "User" : "Group";
  const change = useAction();
  const [inlineName, setInlineName] = useState("");
  const [inlineBody, setInlineBody] = useState(emptyPolicy);
  const act = (what: () => Promise<unknown>, ok: string) =>
    change.run(what, ok).then((r) => {
      if (r) listed.reload();
      return r;
    });

  const policies = listed.data?.policies ?? [];
  const attachedArns = new Set(policies.filter((p) => p.type !== "Inline").map((p) => p.arn));
  const choices = (managed.data?.policies ?? []).filter((p) => !attachedArns.has(p.arn));
  return (
    <div class="owner-policies">
      <h3>Policies</h3>
      <Failure text={listed.error || change.error} />
      <Done text={change.done} />
      <table class="policies">
        <thead>
          <tr>
            <th>Name</th>
            <th>Type</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {policies.map((p) => {
            const inline = p.type === "Inline";
            return (
              <tr key={`${p.type}-${p.policyName}-${p.arn}`} data-policy={p.policyName}>
                <td class="name">
                  <a href={inline ? inlineHref(kind, owner, p.policyName) : policyHref(p.policyName)}>{p.policyName}</a>
                </td>
                <td>{inline ? "inline" : "managed"}</td>
                <td class="actions">
                  {inline && rights(`iam:Delete${who}Policy`) && (
                    <ConfirmButton label="Delete" onConfirm={() => act(
                      () => call(user ? "DeleteUserPolicies" : "DeleteGroupPolicies", { ...key, policyNames: [p.policyName] }),
                      `Policy ${p.policyName} deleted.`)} />
                  )}
                  {!inline && rights(`iam:Detach${who}Policy`) && (
                    <ConfirmButton label="Detach" onConfirm={() => act(
                      () => call(user ? "DetachUserPolicies" : "DetachGroupPolicies", { ...key, policyArns: [p.arn] }),
                      `Policy ${p.policyName} detached.`)} />
                  )}
                </td>
              </tr>
            );
          })}
          {listed.data && policies.length === 0 && (
            <tr>
              <td colSpan={3}>No policies.</td>
            </tr>
          )}
        </tbody>
      </table>
      {rights(`iam:Attach${who}Policy`) && (
        <PickAndAdd label="Attach a managed policy" name="attachPolicy" button="Attach"
          choices={choices.map((p) => ({ id: p.arn, label: p.policyName }))}
          onAdd={(arn) => void act(() => call(user ? "AttachUserPolicies" : "AttachGroupPolicies",
            { ...key, policyArns: [arn] }), "Policy attached.")} />
      )}
      {rights(`iam:Put${who}Policy`) && (
        <form class="card inline-policy" onSubmit={(e) => {
          e.preventDefault();
          void act(() => call(user ? "AttachUserPolicies" : "AttachGroupPolicies",
            { ...key, policyArns: [], policyName: inlineName, policyBody: inlineBody }), `Policy ${inlineName} added.`)
            .then((ok) => ok && setInlineName(""));
        }}>
          <h3>Add an inline policy</h3>
          <Field label="Policy name">
            <input name="inlinePolicyName" required value={inlineName} onInput={(e) => setInlineName(e.currentTarget.value)} />
          </Field>
          <JsonEditor value={inlineBody} onChange={setInlineBody} name="inlinePolicyDocument" />
          <button type="submit" disabled={change.busy || !!jsonProblem(inlineBody)}>
            Add inline policy
          </button>
        </form>
      )}
    </div>
  );
}

// A secret is shown once, when it is made; the server never tells it again.
export function SecretOnce({ title, secret, keyId }: { title: string; secret: string; keyId?: string }) {
  return (
    <div class="secret" role="status">
      <strong>{title}</strong>
      {keyId && (
        <p>
          Access key: <code class="access-key-id">{keyId}</code>
        </p>
      )}
      <p>
        Secret: <code class="secret-key">{secret}</code>
      </p>
      <p class="muted">Copy it now: it is not shown again.</p>
    </div>
  );
}
