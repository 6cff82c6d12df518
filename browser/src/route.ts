// Views are addressed in the URL fragment: "#/browse/<bucket>/<prefix>".
import { useEffect, useState } from "preact/hooks";
import { type AdminRoute, parseAdminRoute } from "./admin/routes";

export type Route =
  | { view: "login" }
  | { view: "buckets" }
  | { view: "dashboard" }
  | { view: "logs" }
  | { view: "objects"; bucket: string; prefix: string }
  | AdminRoute;

// A link may carry a malformed escape ("%E0"); it names no view rather than
// stopping the application.
function decoded(part: string): string | null {
  try {
    return decodeURIComponent(part);
  } catch {
    return null;
  }
}

export function parseRoute(hash: string): Route {
  const path = hash.replace(/^#/, "");
  if (path.startsWith("/browse/")) {
    const rest = path.slice("/browse/".length);
    const slash = rest.indexOf("/");
    const bucket = decoded(slash < 0 ? rest : rest.slice(0, slash));
    const prefix = slash < 0 ? "" : decoded(rest.slice(slash + 1));
    if (bucket && prefix !== null) return { view: "objects", bucket, prefix };
  }
  const admin = parseAdminRoute(path);
  if (admin) return admin;
  if (path === "/user/login") return { view: "login" };
  if (path === "/dashboard") return { view: "dashboard" };
  if (path === "/logs") return { view: "logs" };
  return { view: "buckets" };
}

export function objectsHref(bucket: string, prefix = ""): string {
  return `#/browse/${encodeURIComponent(bucket)}/${encodeURIComponent(prefix)}`;
}

export function go(hash: string): void {
  location.hash = hash;
}

export function useRoute(): Route {
  const [route, setRoute] = useState(() => parseRoute(location.hash));
  useEffect(() => {
    const changed = () => setRoute(parseRoute(location.hash));
    addEventListener("hashchange", changed);
    return () => removeEventListener("hashchange", changed);
  }, []);
  return route;
}
