// The session token lives in local storage under "token", as the server's
// other clients of the console expect.
const key = "token";

export function storedToken(): string | null {
  return localStorage.getItem(key);
}

export function storeToken(token: string): void {
  localStorage.setItem(key, token);
}

export function clearToken(): void {
  localStorage.removeItem(key);
}

// The token's "exp" claim, read without verifying: the server verifies every
// call, this only decides whether to show the login form first. No expiry
// counts as expired.
export function tokenValid(token: string | null, now = Date.now()): boolean {
  if (!token) return false;
  const payload = token.split(".")[1];
  if (!payload) return false;
  try {
    const json = atob(payload.replace(/-/g, "+").replace(/_/g, "/"));
    const exp = (JSON.parse(json) as { exp?: unknown }).exp;
    return typeof exp === "number" && exp * 1000 > now;
  } catch {
    return false;
  }
}
