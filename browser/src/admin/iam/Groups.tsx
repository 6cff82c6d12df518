// IAM groups: the list with search, creation and deletion; one group's
// members and policies.
import { useState } from "preact/hooks";
import { call } from "../../rpc";
import { ConfirmButton, Done, Failure, Field, PickAndAdd, formatTime, useAction, useCall } from "../common";
import {
  type Group,
  IamTabs,
  OwnerPolicies,
  SearchBar,
  type User,
  groupHref,
  useIamRights,
  useSearchable,
  userHref,
} from "./shared";

export function Groups() {
  const list = useSearchable<{ groups: Group[] | null }>("ListGroups", "SearchGroupsByName", "groupSearch");
  const rights = useIamRights(["iam:CreateGroup", "iam:DeleteGroup"]);
  const [name, setName] = useState("");
  const change = useAction();
  const groups = list.data?.groups ?? [];
  return (
    <section class="admin iam groups">
      <IamTabs at="groups" />
      <SearchBar title="Groups" name="groupSearch" onSearch={list.search} onReload={list.reload} />
      <Failure text={list.error || change.error} />
      <Done text={change.done} />
      <table class="groups">
        <thead>
          <tr>
            <th>Group name</th>
            <th>Path</th>
            <th>Created</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {groups.map((g) => (
            <tr key={g.groupName} data-group={g.groupName}>
              <td class="name">
                <a href={groupHref(g.groupName)}>{g.groupName}</a>
              </td>
              <td class="name">{g.path}</td>
              <td>{formatTime(g.createDate)}</td>
              <td class="actions">
                {rights("iam:DeleteGroup") && (
                  <ConfirmButton label="Delete" disabled={change.busy} onConfirm={() => void change
                    .run(() => call("DeleteGroups", { groupNames: [g.groupName] }), `Group ${g.groupName} deleted.`)
                    .then(list.reload)} />
                )}
              </td>
            </tr>
          ))}
          {list.data && groups.length === 0 && (
            <tr>
              <td colSpan={4}>No groups.</td>
            </tr>
          )}
        </tbody>
      </table>
      {rights("iam:CreateGroup") && (
        <form class="card inline-form create-group" onSubmit={(e) => {
          e.preventDefault();
          void change.run(() => call("CreateGroup", { groupName: name }), `Group ${name} created.`).then((ok) => {
            if (ok) {
              setName("");
              list.reload();
            }
          });
        }}>
          <Field label="New group name">
            <input name="newGroupName" required value={name} onInput={(e) => setName(e.currentTarget.value)} />
          </Field>
          <button type="submit" disabled={change.busy}>
            Create group
          </button>
        </form>
      )}
    </section>
  );
}

export function GroupDetails({ group }: { group: string }) {
  const info = useCall<{ group: Group; groupUsers?: User[] }>("GetGroup", { groupName: group }, [group]);
  const users = useCall<{ users: User[] | null }>("ListUsers");
  const rights = useIamRights(["iam:AddUserToGroup", "iam:RemoveUserFromGroup"]);
  const change = useAction();
  const members = info.data?.groupUsers ?? [];
  const inside = new Set(members.map((u) => u.userName));
  const choices = (users.data?.users ?? []).filter((u) => !inside.has(u.userName));
  const act = (what: () => Promise<unknown>, ok: string) => void change.run(what, ok).then((r) => r && info.reload());
  return (
    <section class="admin iam group">
      <IamTabs at="groups" />
      <h2>
        <a href="#/iam/groups">Groups</a> / <span class="name">{group}</span>
      </h2>
      <Failure text={info.error || change.error} />
      <Done text={change.done} />
      {info.data && (
        <dl class="facts">
          <dt>ARN</dt>
          <dd class="name">{info.data.group.arn}</dd>
          <dt>Created</dt>
          <dd>{formatTime(info.data.group.createDate)}</dd>
        </dl>
      )}
      <h3>Members</h3>
      <ul class="members">
        {members.map((u) => (
          <li key={u.userName} data-user={u.userName}>
            <a href={userHref(u.userName)}>{u.userName}</a>{" "}
            {rights("iam:RemoveUserFromGroup") && (
              <ConfirmButton label="Remove" onConfirm={() =>
                act(() => call("RemoveGroupUsers", { groupName: group, userNames: [u.userName] }),
                  `${u.userName} removed.`)
              } />
            )}
          </li>
        ))}
        {info.data && members.length === 0 && <li>No members.</li>}
      </ul>
      {rights("iam:AddUserToGroup") && (
        <PickAndAdd label="Add a member" name="addMember" button="Add member"
          choices={choices.map((u) => ({ id: u.userName, label: u.userName }))}
          onAdd={(u) => act(() => call("AddGroupUsers", { groupName: group, userNames: [u] }), `${u} added.`)} />
      )}
      <OwnerPolicies kind="groups" owner={group} />
    </section>
  );
}
