import { useState } from "preact/hooks";
import { call } from "./rpc";
import { storeToken } from "./token";

interface LoginReply {
  token: string;
  passwordResetRequired?: boolean;
}

export function Login({ version, onLogin }: { version: string; onLogin: () => void }) {
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [newPassword, setNewPassword] = useState("");
  const [resetting, setResetting] = useState(false);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);

  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError("");
    try {
      const params = resetting ? { username, password, newPassword } : { username, password };
      const reply = await call<LoginReply>("Login", params, { anonymous: true, silent: true });
      if (reply.passwordResetRequired && !resetting) {
        // The server wants a new password before it hands out a session.
        setResetting(true);
        return;
      }
      storeToken(reply.token);
      onLogin();
    } catch (err) {
      setError((err as Error).message);
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="login">
      <form onSubmit={submit}>
        <h1>Vorerero</h1>
        <label>
          User name
          <input name="username" autocomplete="username" value={username} required
            onInput={(e) => setUsername(e.currentTarget.value)} />
        </label>
        <label>
          Password
          <input name="password" type="password" autocomplete="current-password" value={password} required
            onInput={(e) => setPassword(e.currentTarget.value)} />
        </label>
        {resetting && (
          <label>
            New password
            <input name="newPassword" type="password" autocomplete="new-password" value={newPassword} required
              onInput={(e) => setNewPassword(e.currentTarget.value)} />
          </label>
        )}
        {error && (
          <p class="error" role="alert">
            {error}
          </p>
        )}
        <button type="submit" disabled={busy}>
          {resetting ? "Set password and log in" : "Log in"}
        </button>
        {version && <p class="version">Version {version}</p>}
      </form>
    </div>
  );
}
