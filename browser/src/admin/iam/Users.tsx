// IAM users: the list with search, creation (with a login profile, groups,
// policies and a first access key) and deletion; one user's groups,
// policies, access keys and login profile.
import { useState } from "preact/hooks";
import { call } from "../../rpc";
import { CheckList, ConfirmButton, Done, Failure, Field, PickAndAdd, formatTime, useAction, useCall } from "../common";
import { AccessKeys } from "./Keys";
import {
  type Group,
  IamTabs,
  OwnerPolicies,
  type Policy,
  SearchBar,
  SecretOnce,
  type User,
  groupHref,
  useIamRights,
  useSearchable,
  userHref,
} from "./shared";

interface CreateUserReply {
  userName: string;
  secretKey: string;
  description: string;
  warning: string;
}

export function Users() {
  const list = useSearchable<{ users: User[] | null }>("ListUsers", "SearchUsersByName", "nameSearch");
  const rights = useIamRights(["iam:CreateUser", "iam:DeleteUser"]);
  const [picked, setPicked] = useState<string[]>([]);
  const remove = useAction();
  const users = list.data?.users ?? [];
  return (
    <section class="admin iam users">
      <IamTabs at="users" />
      {/* A new search forgets the choice, so no user out of sight is deleted. */}
      <SearchBar title="Users" name="userSearch" onReload={list.reload} onSearch={(text) => {
        setPicked([]);
        list.search(text);
      }}>
        {rights("iam:DeleteUser") && (
          <ConfirmButton label="Delete selected" disabled={remove.busy || picked.length === 0} onConfirm={() => {
            void remove.run(() => call("DeleteUsers", { userNames: picked }), `Deleted ${picked.join(", ")}.`).then(() => {
              setPicked([]);
              list.reload();
            });
          }} />
        )}
      </SearchBar>
      <Failure text={list.error || remove.error} />
      <Done text={remove.done} />
      <table class="users">
        <thead>
          <tr>
            <th />
            <th>User name</th>
            <th>Path</th>
            <th>Created</th>
          </tr>
        </thead>
        <tbody>
          {users.map((u) => (
            <tr key={u.userId || u.userName} data-user={u.userName}>
              <td>
                <input type="checkbox" aria-label={`Select ${u.userName}`} checked={picked.includes(u.userName)}
                  onChange={(e) =>
                    setPicked(e.currentTarget.checked ? [...picked, u.userName] : picked.filter((n) => n !== u.userName))
                  } />
              </td>
              <td class="name">
                <a href={userHref(u.userName)}>{u.userName}</a>
              </td>
              <td class="name">{u.path}</td>
              <td>{formatTime(u.createDate)}</td>
            </tr>
          ))}
          {list.data && users.length === 0 && (
            <tr>
              <td colSpan={4}>No users.</td>
            </tr>
          )}
        </tbody>
      </table>
      {rights("iam:CreateUser") && <CreateUser onCreated={list.reload} />}
    </section>
  );
}

function CreateUser({ onCreated }: { onCreated: () => void }) {
  const [userName, setUserName] = useState("");
  const [password, setPassword] = useState("");
  const [reset, setReset] = useState(false);
  const [genKey, setGenKey] = useState(false);
  const [groups, setGroups] = useState<string[]>([]);
  const [policies, setPolicies] = useState<string[]>([]);
  const [secret, setSecret] = useState<{ user: string; secret: string; keyId?: string } | null>(null);
  const allGroups = useCall<{ groups: Group[] | null }>("ListGroups");
  const allPolicies = useCall<{ policies: Policy[] | null }>("ListPolicies");
  const allUsers = useCall<{ users: User[] | null }>("ListUsers");
  const [copyFrom, setCopyFrom] = useState("");
  const summary = useCall<{ userPermissions: { type: string; name?: string; arn?: string }[] | null; warning: string }>(
    "GetNewUserPermissionsSummary",
    { copyUserNames: copyFrom ? [copyFrom] : [], groupNames: groups, policyArns: policies },
    [copyFrom, groups.join(), policies.join()],
  );
  const policyName = (arn: string) => (allPolicies.data?.policies ?? []).find((p) => p.arn === arn)?.policyName ?? arn;
  const create = useAction();

  const submit = async (e: Event) => {
    e.preventDefault();
    setSecret(null);
    const rows = summary.data?.userPermissions ?? [];
    let reply: CreateUserReply | null = null;
    const ok = await create.run(async () => {
      reply = await call<CreateUserReply>("CreateUser", {
        userName,
        createLoginProfile: password !== "",
        customPassword: password,
        requirePasswordReset: reset,
        generateAccessKey: genKey,
        // What the summary adds from the user copied comes along.
        groupNames: [...new Set([...groups, ...rows.filter((r) => r.type === "group").map((r) => r.name ?? "")])],
        policyArns: [...new Set([...policies, ...rows.filter((r) => r.type === "policy").map((r) => r.arn ?? "")])],
      });
      return reply.warning ? { warning: `${reply.description}: ${reply.warning}` } : reply;
    }, `User ${userName} created.`);
    const made = reply as CreateUserReply | null;
    if (made?.secretKey) {
      // The reply names no key id: the new user's only key is the one.
      const keys = await call<{ accessKeys: { accessKeyId: string }[] | null }>(
        "ListAccessKeys", { userName: made.userName }, { silent: true }).catch(() => null);
      setSecret({ user: made.userName, secret: made.secretKey, keyId: keys?.accessKeys?.[0]?.accessKeyId });
    }
    if (ok || made) {
      setUserName("");
      setPassword("");
      setReset(false);
      setGenKey(false);
      setGroups([]);
      setPolicies([]);
      setCopyFrom("");
      allUsers.reload();
      onCreated();
    }
  };
  return (
    <form class="card create-user" onSubmit={submit}>
      <h3>Create a user</h3>
      <Field label="User name">
        <input name="newUserName" required value={userName} onInput={(e) => setUserName(e.currentTarget.value)} />
      </Field>
      <Field label="Console password (empty: no login)">
        <input name="newUserPassword" type="password" autocomplete="new-password" value={password}
          onInput={(e) => setPassword(e.currentTarget.value)} />
      </Field>
      <label class="check">
        <input type="checkbox" name="requirePasswordReset" checked={reset} onChange={(e) => setReset(e.currentTarget.checked)} />
        New password at first login
      </label>
      <label class="check">
        <input type="checkbox" name="generateAccessKey" checked={genKey} onChange={(e) => setGenKey(e.currentTarget.checked)} />
        Create an access key
      </label>
      <CheckList legend="Groups" name="newUserGroup" picked={groups} onChange={setGroups}
        items={(allGroups.data?.groups ?? []).map((g) => ({ id: g.groupName, label: g.groupName }))} />
      <CheckList legend="Managed policies" name="newUserPolicy" picked={policies} onChange={setPolicies}
        items={(allPolicies.data?.policies ?? []).map((p) => ({ id: p.arn, label: p.policyName }))} />
      <Field label="Also the groups and policies of">
        <select name="copyUser" value={copyFrom} onChange={(e) => setCopyFrom(e.currentTarget.value)}>
          <option value="">(nobody)</option>
          {(allUsers.data?.users ?? []).map((u) => (
            <option key={u.userName} value={u.userName}>
              {u.userName}
            </option>
          ))}
        </select>
      </Field>
      <div class="summary">
        <span class="muted">The new user gets:</span>
        <Failure text={summary.error || summary.data?.warning || ""} />
        <ul class="permissions">
          {(summary.data?.userPermissions ?? []).map((p) => (
            <li key={`${p.type}-${p.name ?? p.arn}`} data-permission={p.name ?? p.arn}>
              {p.type === "group" ? `group ${p.name}` : `policy ${policyName(p.arn ?? "")}`}
            </li>
          ))}
          {summary.data && !summary.data.userPermissions?.length && <li>no permissions</li>}
        </ul>
      </div>
      <Failure text={create.error} />
      <Done text={create.done} />
      {secret && <SecretOnce title={`Access key of ${secret.user}`} keyId={secret.keyId} secret={secret.secret} />}
      <button type="submit" disabled={create.busy}>
        Create user
      </button>
    </form>
  );
}

export function UserDetails({ user }: { user: string }) {
  const info = useCall<{ user: User }>("GetUser", { userName: user }, [user]);
  return (
    <section class="admin iam user">
      <IamTabs at="users" />
      <h2>
        <a href="#/iam/users">Users</a> / <span class="name">{user}</span>
      </h2>
      <Failure text={info.error} />
      {info.data && (
        <dl class="facts">
          <dt>ARN</dt>
          <dd class="name">{info.data.user.arn}</dd>
          <dt>Path</dt>
          <dd class="name">{info.data.user.path}</dd>
          <dt>Created</dt>
          <dd>{formatTime(info.data.user.createDate)}</dd>
        </dl>
      )}
      <UserGroups user={user} />
      <OwnerPolicies kind="users" owner={user} />
      <AccessKeys user={user} />
      <LoginProfile user={user} />
    </section>
  );
}

function UserGroups({ user }: { user: string }) {
  const mine = useCall<{ groups: Group[] | null }>("ListUserGroups", { userName: user }, [user]);
  const all = useCall<{ groups: Group[] | null }>("ListGroups");
  const rights = useIamRights(["iam:AddUserToGroup", "iam:RemoveUserFromGroup"]);
  const change = useAction();
  const member = new Set((mine.data?.groups ?? []).map((g) => g.groupName));
  const choices = (all.data?.groups ?? []).filter((g) => !member.has(g.groupName));
  const act = (what: () => Promise<unknown>, ok: string) => void change.run(what, ok).then((r) => r && mine.reload());
  return (
    <div class="user-groups">
      <h3>Groups</h3>
      <Failure text={mine.error || change.error} />
      <Done text={change.done} />
      <ul class="groups">
        {(mine.data?.groups ?? []).map((g) => (
          <li key={g.groupName} data-group={g.groupName}>
            <a href={groupHref(g.groupName)}>{g.groupName}</a>{" "}
            {rights("iam:RemoveUserFromGroup") && (
              <ConfirmButton label="Leave" onConfirm={() =>
                act(() => call("RemoveUserFromGroups", { userName: user, groupNames: [g.groupName] }),
                  `Removed from ${g.groupName}.`)
              } />
            )}
          </li>
        ))}
        {mine.data && member.size === 0 && <li>In no group.</li>}
      </ul>
      {rights("iam:AddUserToGroup") && (
        <PickAndAdd label="Add to group" name="joinGroup" button="Add"
          choices={choices.map((g) => ({ id: g.groupName, label: g.groupName }))}
          onAdd={(g) => act(() => call("AddUserToGroups", { userName: user, groupNames: [g] }), `Added to ${g}.`)} />
      )}
    </div>
  );
}

function LoginProfile({ user }: { user: string }) {
  const exists = useCall<{ loginProfileExists: boolean }>("CheckLoginProfileExists", { userName: user }, [user]);
  const rights = useIamRights(["iam:CreateLoginProfile", "iam:UpdateLoginProfile"]);
  const [password, setPassword] = useState("");
  const [reset, setReset] = useState(false);
  const change = useAction();
  const has = exists.data?.loginProfileExists === true;
  const may = rights(has ? "iam:UpdateLoginProfile" : "iam:CreateLoginProfile");
  return (
    <div class="login-profile">
      <h3>Console login</h3>
      <Failure text={exists.error || change.error} />
      <Done text={change.done} />
      <p>{exists.data ? (has ? "The user can log in to the console." : "The user has no console login.") : ""}</p>
      {may && exists.data && (
        <form class="inline-form" onSubmit={(e) => {
          e.preventDefault();
          void change.run(() => call(has ? "UpdateLoginProfile" : "CreateLoginProfile",
            { userName: user, password, passwordResetRequired: reset }), "Password set.").then((ok) => {
            if (ok) {
              setPassword("");
              exists.reload();
            }
          });
        }}>
          <Field label={has ? "New password" : "Password"}>
            <input name="profilePassword" type="password" autocomplete="new-password" required value={password}
              onInput={(e) => setPassword(e.currentTarget.value)} />
          </Field>
          <label class="check">
            <input type="checkbox" checked={reset} onChange={(e) => setReset(e.currentTarget.checked)} />
            New password at next login
          </label>
          <button type="submit" disabled={change.busy}>
            {has ? "Change password" : "Allow console login"}
          </button>
        </form>
      )}
    </div>
  );
}
