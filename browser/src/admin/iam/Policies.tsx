// Managed policies: the list with search, creation with the JSON editor
// and deletion; one policy's document, versions and attachments; and the
// inline policy of a user or a group.
import { useEffect, useState } from "preact/hooks";
import { call } from "../../rpc";
import { ConfirmButton, Done, Failure, Field, formatTime, useAction, useCall } from "../common";
import { JsonEditor, emptyPolicy, jsonProblem, readableDocument } from "./JsonEditor";
import {
  IamTabs,
  type Policy,
  SearchBar,
  groupHref,
  policyHref,
  useIamRights,
  useSearchable,
  userHref,
} from "./shared";

export function Policies() {
  const list = useSearchable<{ policies: Policy[] | null }>("ListPolicies", "SearchPoliciesByPolicyName", "policySearch");
  const rights = useIamRights(["iam:CreatePolicy", "iam:DeletePolicy"]);
  const change = useAction();
  const policies = list.data?.policies ?? [];
  return (
    <section class="admin iam policies">
      <IamTabs at="policies" />
      <SearchBar title="Policies" name="policySearch" onSearch={list.search} onReload={list.reload} />
      <Failure text={list.error || change.error} />
      <Done text={change.done} />
      <table class="policies">
        <thead>
          <tr>
            <th>Policy name</th>
            <th>Description</th>
            <th>Default version</th>
            <th>Updated</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {policies.map((p) => (
            <tr key={p.arn} data-policy={p.policyName}>
              <td class="name">
                <a href={policyHref(p.policyName)}>{p.policyName}</a>
              </td>
              <td class="name">{p.description}</td>
              <td>{p.defaultVersionId}</td>
              <td>{formatTime(p.updateDate)}</td>
              <td class="actions">
                {rights("iam:DeletePolicy") && (
                  <ConfirmButton label="Delete" disabled={change.busy} onConfirm={() => void change
                    .run(() => call("DeletePolicies", { policyArns: [p.arn] }), `Policy ${p.policyName} deleted.`)
                    .then(list.reload)} />
                )}
              </td>
            </tr>
          ))}
          {list.data && policies.length === 0 && (
            <tr>
              <td colSpan={5}>No policies.</td>
            </tr>
          )}
        </tbody>
      </table>
      {rights("iam:CreatePolicy") && <CreatePolicy onCreated={list.reload} />}
    </section>
  );
}

function CreatePolicy({ onCreated }: { onCreated: () => void }) {
  const [name, setName] = useState("");
  const [description, setDescription] = useState("");
  const [body, setBody] = useState(emptyPolicy);
  const create = useAction();
  return (
    <form class="card create-policy" onSubmit={(e) => {
      e.preventDefault();
      void create.run(() => call("CreatePolicy", { policyName: name, description, body }), `Policy ${name} created.`)
        .then((ok) => {
          if (ok) {
            setName("");
            setDescription("");
            onCreated();
          }
        });
    }}>
      <h3>Create a policy</h3>
      <Field label="Policy name">
        <input name="newPolicyName" required value={name} onInput={(e) => setName(e.currentTarget.value)} />
      </Field>
      <Field label="Description">
        <input name="newPolicyDescription" value={description} onInput={(e) => setDescription(e.currentTarget.value)} />
      </Field>
      <JsonEditor value={body} onChange={setBody} />
      <Failure text={create.error} />
      <Done text={create.done} />
      <button type="submit" disabled={create.busy || !!jsonProblem(body)}>
        Create policy
      </button>
    </form>
  );
}

interface Version {
  versionId: string;
  document?: string;
  isDefaultVersion: boolean;
  createDate: string;
}

export function PolicyDetails({ policy }: { policy: string }) {
  const info = useCall<{ policy: Policy }>("GetPolicy", { policyName: policy }, [policy]);
  const versions = useCall<{ versions?: string[] }>("ListPolicyVersions", { policyName: policy }, [policy]);
  const used = useCall<{ attachedUsers?: string[]; attachedGroups?: string[] }>(
    "ListEntitiesForPolicy", { policyName: policy }, [policy]);
  const rights = useIamRights(["iam:CreatePolicyVersion", "iam:SetDefaultPolicyVersion", "iam:DeletePolicyVersion"]);
  const arn = info.data?.policy.arn ?? "";
  const [version, setVersion] = useState("");
  const [shown, setShown] = useState<Version | null>(null);
  const [text, setText] = useState("");
  const change = useAction();
  const current = version || info.data?.policy.defaultVersionId || "";

  useEffect(() => {
    if (!arn || !current) return;
    let live = true;
    call<Version>("GetPolicyVersion", { policyArn: arn, versionId: current }).then((v) => {
      if (!live) return;
      setShown(v);
      setText(readableDocument(v.document));
    }, () => {});
    return () => {
      live = false;
    };
  }, [arn, current]);

  const reloadAll = () => {
    info.reload();
    versions.reload();
  };
  const act = (what: () => Promise<unknown>, ok: string) => void change.run(what, ok).then((r) => r && reloadAll());
  return (
    <section class="admin iam policy">
      <IamTabs at="policies" />
      <h2>
        <a href="#/iam/policies">Policies</a> / <span class="name">{policy}</span>
      </h2>
      <Failure text={info.error || versions.error || used.error || change.error} />
      <Done text={change.done} />
      {info.data && (
        <dl class="facts">
          <dt>ARN</dt>
          <dd class="name">{arn}</dd>
          <dt>Description</dt>
          <dd class="name">{info.data.policy.description}</dd>
          <dt>Attached to users</dt>
          <dd>
            {(used.data?.attachedUsers ?? []).map((u) => (
              <a key={u} class="chip" href={userHref(u)}>
                {u}
              </a>
            ))}
          </dd>
          <dt>Attached to groups</dt>
          <dd>
            {(used.data?.attachedGroups ?? []).map((g) => (
              <a key={g} class="chip" href={groupHref(g)}>
                {g}
              </a>
            ))}
          </dd>
        </dl>
      )}
      <div class="toolbar">
        <h3>Version</h3>
        <select name="policyVersion" value={current} onChange={(e) => setVersion(e.currentTarget.value)}>
          {(versions.data?.versions ?? []).map((v) => (
            <option key={v} value={v}>
              {v}
              {v === info.data?.policy.defaultVersionId ? " (default)" : ""}
            </option>
          ))}
        </select>
        {shown && !shown.isDefaultVersion && rights("iam:SetDefaultPolicyVersion") && (
          <button type="button" onClick={() => act(
            () => call("SetDefaultPolicyVersion", { policyArn: arn, versionId: current }), `${current} is the default.`)}>
            Make default
          </button>
        )}
        {shown && !shown.isDefaultVersion && rights("iam:DeletePolicyVersion") && (
          <ConfirmButton label="Delete version" onConfirm={() => {
            setVersion("");
            act(() => call("DeletePolicyVersion", { policyArn: arn, versionId: current }), `${current} deleted.`);
          }} />
        )}
      </div>
      <JsonEditor value={text} onChange={setText} />
      {rights("iam:CreatePolicyVersion") && (
        <button type="button" class="save-policy" disabled={change.busy || !arn || !!jsonProblem(text)} onClick={() => {
          setVersion("");
          act(() => call("EditPolicy", { policyArn: arn, policyBody: text }), "Saved as the new default version.");
        }}>
          Save as new version
        </button>
      )}
    </section>
  );
}

// The inline policy of a user or a group.
export function InlinePolicy({ kind, owner, policy }: { kind: "users" | "groups"; owner: string; policy: string }) {
  const user = kind === "users";
  const key = user ? { userName: owner } : { groupName: owner };
  const info = useCall<{ policy: Policy }>("GetPolicy", { policyName: policy, ...key }, [kind, owner, policy]);
  const rights = useIamRights([user ? "iam:PutUserPolicy" : "iam:PutGroupPolicy"]);
  const [text, setText] = useState("");
  const save = useAction();
  useEffect(() => {
    if (info.data) setText(readableDocument(info.data.policy.body));
  }, [info.data]);
  const back = user ? userHref(owner) : groupHref(owner);
  return (
    <section class="admin iam inline">
      <IamTabs at={kind} />
      <h2>
        <a href={`#/iam/${kind}`}>{user ? "Users" : "Groups"}</a> / <a href={back}>{owner}</a> /{" "}
        <span class="name">{policy}</span>
      </h2>
      <Failure text={info.error || save.error} />
      <Done text={save.done} />
      <JsonEditor value={text} onChange={setText} />
      {rights(user ? "iam:PutUserPolicy" : "iam:PutGroupPolicy") && (
        <button type="button" class="save-policy" disabled={save.busy || !!jsonProblem(text)} onClick={() =>
          void save.run(() => call("EditPolicy", { policyName: policy, policyBody: text, ...key }), "Policy saved.")
        }>
          Save
        </button>
      )}
    </section>
  );
}
