// One user's access keys: the list, a new key (its secret shown once),
// switching a key on or off, and deletion.
import { useState } from "preact/hooks";
import { call } from "../../rpc";
import { ConfirmButton, Done, Failure, formatTime, useAction, useCall } from "../common";
import { SecretOnce, useIamRights } from "./shared";

interface AccessKey {
  accessKeyId: string;
  createDate: string;
  active: boolean;
  userName: string;
}

interface NewKey extends AccessKey {
  secretAccessKey: string;
}

export function AccessKeys({ user }: { user: string }) {
  const keys = useCall<{ accessKeys: AccessKey[] | null }>("ListAccessKeys", { userName: user }, [user]);
  const rights = useIamRights(["iam:CreateAccessKey", "iam:UpdateAccessKey", "iam:DeleteAccessKey"]);
  const [made, setMade] = useState<NewKey | null>(null);
  const change = useAction();
  const act = (what: () => Promise<unknown>, ok: string) => void change.run(what, ok).then((r) => r && keys.reload());
  const list = keys.data?.accessKeys ?? [];
  return (
    <div class="access-keys">
      <h3>Access keys</h3>
      <Failure text={keys.error || change.error} />
      <Done text={change.done} />
      {made && <SecretOnce title="New access key" keyId={made.accessKeyId} secret={made.secretAccessKey} />}
      <table class="keys">
        <thead>
          <tr>
            <th>Access key</th>
            <th>Status</th>
            <th>Created</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {list.map((k) => (
            <tr key={k.accessKeyId} data-key={k.accessKeyId}>
              <td>
                <code>{k.accessKeyId}</code>
              </td>
              <td>{k.active ? "active" : "inactive"}</td>
              <td>{formatTime(k.createDate)}</td>
              <td class="actions">
                {rights("iam:UpdateAccessKey") && (
                  <button type="button" disabled={change.busy} onClick={() => act(() => call("UpdateAccessKey", {
                    userName: user,
                    accessKeyId: k.accessKeyId,
                    status: k.active ? "Inactive" : "Active",
                  }), `Key ${k.accessKeyId} ${k.active ? "switched off" : "switched on"}.`)}>
                    {k.active ? "Deactivate" : "Activate"}
                  </button>
                )}
                {rights("iam:DeleteAccessKey") && (
                  <ConfirmButton label="Delete" onConfirm={() => {
                    if (made?.accessKeyId === k.accessKeyId) setMade(null);
                    act(() => call("DeleteAccessKeys", { userName: user, accessKeyIds: [k.accessKeyId] }),
                      `Key ${k.accessKeyId} deleted.`);
                  }} />
                )}
              </td>
            </tr>
          ))}
          {keys.data && list.length === 0 && (
            <tr>
              <td colSpan={4}>No access keys.</td>
            </tr>
          )}
        </tbody>
      </table>
      {rights("iam:CreateAccessKey") && (
        <button type="button" class="create-key" disabled={change.busy} onClick={() => {
          setMade(null);
          act(async () => {
            const k = await call<NewKey>("CreateAccessKey", { userName: user });
            setMade(k);
            return k;
          }, "Access key created.");
        }}>
          Create access key
        </button>
      )}
    </div>
  );
}
