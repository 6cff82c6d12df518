// The administration views' fragment routes.
export type AdminRoute =
  | { view: "backends" }
  | { view: "regions" }
  | { view: "system" }
  | { view: "iam-users" }
  | { view: "iam-user"; user: string }
  | { view: "iam-groups" }
  | { view: "iam-group"; group: string }
  | { view: "iam-policies" }
  | { view: "iam-policy"; policy: string }
  | { view: "iam-inline"; kind: "users" | "groups"; owner: string; policy: string };

function decoded(part: string): string | null {
  try {
    return decodeURIComponent(part);
  } catch {
    return null;
  }
}

const fixed: Record<string, AdminRoute> = {
  "/backends": { view: "backends" },
  "/regions": { view: "regions" },
  "/system": { view: "system" },
  "/iam": { view: "iam-users" },
  "/iam/users": { view: "iam-users" },
  "/iam/groups": { view: "iam-groups" },
  "/iam/policies": { view: "iam-policies" },
};

// The route of path ("/iam/users/<user>/policies/<policy>", ...), or null
// when it names no administration view.
export function parseAdminRoute(path: string): AdminRoute | null {
  const plain = path.replace(/\/+$/, "");
  if (fixed[plain]) return fixed[plain];
  const parts = plain.split("/").slice(1).map(decoded);
  if (parts.some((p) => p === null || p === "")) return null;
  const [area, kind, name, sub, policy] = parts as string[];
  if (area !== "iam") return null;
  if (kind === "policies" && name) return { view: "iam-policy", policy: name };
  if (kind !== "users" && kind !== "groups") return null;
  if (parts.length === 3) return kind === "users" ? { view: "iam-user", user: name } : { view: "iam-group", group: name };
  if (parts.length === 5 && sub === "policies") return { view: "iam-inline", kind, owner: name, policy };
  return null;
}

export function isAdminRoute(r: { view: string }): r is AdminRoute {
  return r.view === "backends" || r.view === "regions" || r.view === "system" || r.view.startsWith("iam-");
}
