// The live channel: one websocket to /vorerero/ws that carries the server's
// events (metrics, log lines for administrators, backend and sync changes).
//
// The stored token goes first; the server answers a token it refuses with
// close code 4000, which signs the user out. A connection that drops for any
// other reason is opened again after a growing pause: the server drops a
// subscriber whose token stopped verifying (a password changed elsewhere)
// without a close frame, and only the new handshake tells the console so.
import { clearToken, storedToken } from "./token";

export interface LiveMessage {
  type: string;
  adminOnly?: boolean;
  content: unknown;
}

type Handler = (content: unknown, message: LiveMessage) => void;

const handlers = new Map<string, Set<Handler>>();
let socket: WebSocket | null = null;
let retryTimer: ReturnType<typeof setTimeout> | undefined;
let retryDelay = 0;
// Set while the console wants a connection: between connectLive and
// disconnectLive (or a refusal).
let wanted = false;
let onRefused: () => void = () => {};

const firstDelay = 1000;
const longestDelay = 30000;
export const refusedCode = 4000;

// Subscribes handler to events of type; the result unsubscribes.
export function onLive(type: string, handler: Handler): () => void {
  let set = handlers.get(type);
  if (!set) handlers.set(type, (set = new Set()));
  set.add(handler);
  return () => set!.delete(handler);
}

// Called when the server refuses the token: the console shows the login.
export function onLiveRefused(f: () => void): void {
  onRefused = f;
}

export function liveURL(loc: Location = location): string {
  return `${loc.protocol === "https:" ? "wss:" : "ws:"}//${loc.host}/vorerero/ws`;
}

export function dispatch(text: string): void {
  let message: LiveMessage;
  try {
    message = JSON.parse(text) as LiveMessage;
  } catch {
    return; // not one of ours; the stream goes on
  }
  if (!message || typeof message.type !== "string") return;
  for (const h of [...(handlers.get(message.type) ?? [])]) {
    try {
      h(message.content, message);
    } catch {
      // One view's fault must not stop the others from hearing the event.
    }
  }
}

function open(): void {
  retryTimer = undefined;
  const token = storedToken();
  if (!wanted || !token) {
    wanted = false;
    return;
  }
  let ws: WebSocket;
  try {
    ws = new WebSocket(liveURL());
  } catch {
    // Refused before any connection (a policy of the page, say): tried
    // again later like a drop, never an error in the view that asked.
    retryLater();
    return;
  }
  socket = ws;
  ws.onopen = () => {
    // The token stored now: a login in between replaced it.
    const current = storedToken();
    if (!current) {
      ws.close();
      return;
    }
    ws.send(current);
  };
  ws.onmessage = (e) => {
    // A message means the token was accepted: the next drop starts the
    // pauses afresh.
    retryDelay = 0;
    if (typeof e.data === "string") dispatch(e.data);
  };
  ws.onclose = (e) => {
    if (socket !== ws) return; // replaced or closed on purpose
    socket = null;
    if (e.code === refusedCode) {
      wanted = false;
      clearToken();
      onRefused();
      return;
    }
    if (wanted) retryLater();
  };
}

function retryLater(): void {
  retryDelay = retryDelay ? Math.min(retryDelay * 2, longestDelay) : firstDelay;
  retryTimer = setTimeout(open, retryDelay);
}

// Opens the channel (again, with the stored token) unless it is open.
export function connectLive(): void {
  wanted = true;
  if (socket || retryTimer !== undefined) return;
  retryDelay = 0;
  open();
}

// After a login: the old connection carries the old token.
export function reconnectLive(): void {
  disconnectLive();
  connectLive();
}

export function disconnectLive(): void {
  wanted = false;
  if (retryTimer !== undefined) clearTimeout(retryTimer);
  retryTimer = undefined;
  const ws = socket;
  socket = null;
  ws?.close();
}

export function liveConnected(): boolean {
  return socket?.readyState === WebSocket.OPEN;
}
