// JSON-RPC 2.0 calls to the console service "Web" at /vorerero/webrpc.
import { storedToken } from "./token";

export class RPCError extends Error {
  constructor(
    message: string,
    readonly record?: unknown,
  ) {
    super(message);
  }
}

export interface CallOptions {
  anonymous?: boolean;
  // The caller shows the failure itself; no pop-up.
  silent?: boolean;
}

type Reporter = (title: string, message: string) => void;
let report: Reporter = () => {};

export function onCallFailure(r: Reporter): void {
  report = r;
}

// The basic ISO 8601 form the server's date checks read: 20060102T150405Z.
export function amzDate(d = new Date()): string {
  return d.toISOString().replace(/[-:]/g, "").replace(/\.\d{3}/, "");
}

const unreachable = "The server cannot be reached.";

export async function call<T>(method: string, params: object = {}, opts: CallOptions = {}): Promise<T> {
  try {
    const headers: Record<string, string> = { "Content-Type": "application/json", "x-amz-date": amzDate() };
    const token = storedToken();
    if (!opts.anonymous && token) headers.Authorization = `Bearer ${token}`;
    let res: Response;
    let body: { result?: T; error?: { message?: string } };
    try {
      res = await fetch(`${location.origin}/vorerero/webrpc`, {
        method: "POST",
        headers,
        body: JSON.stringify({ id: 1, jsonrpc: "2.0", params, method: `Web.${method}` }),
      });
      if (res.status < 200 || res.status > 299) throw new RPCError(res.statusText || `HTTP ${res.status}`);
      body = await res.json();
    } catch (e) {
      throw e instanceof RPCError ? e : new RPCError(unreachable);
    }
    if (body.error) throw new RPCError(String(body.error.message ?? "error"), body.error);
    return body.result as T;
  } catch (e) {
    if (!opts.silent) report(method, (e as Error).message);
    throw e;
  }
}
