// Permission probes: the console offers a control only when the server says
// the signed-in user may use it. A probe that fails offers nothing; the
// server checks every call anyway, so a probe only tidies the screen.
import { useEffect, useState } from "preact/hooks";
import { call } from "./rpc";
import { storedToken } from "./token";

// One answer per token: the administrator flag does not change while a
// token lives, and every view asks.
let adminFor: { token: string; answer: Promise<boolean> } | null = null;

export function isAdmin(): Promise<boolean> {
  const token = storedToken() ?? "";
  if (!adminFor || adminFor.token !== token) {
    const answer = call<{ isAdmin?: boolean }>("IsAdmin", {}, { silent: true }).then(
      (r) => r.isAdmin === true,
      () => false,
    );
    adminFor = { token, answer };
  }
  return adminFor.answer;
}

export function useIsAdmin(): boolean | null {
  const [admin, setAdmin] = useState<boolean | null>(null);
  useEffect(() => {
    let live = true;
    void isAdmin().then((a) => live && setAdmin(a));
    return () => {
      live = false;
    };
  }, [storedToken()]);
  return admin;
}

// Answers are kept a minute: moving between folders asks the same
// questions again and again, and a changed policy shows soon enough.
const answers = new Map<string, { at: number; allowed: Promise<boolean> }>();
const keepFor = 60000;

export function actionAllowed(action: string, bucketName: string, objectName = ""): Promise<boolean> {
  const key = JSON.stringify([storedToken(), action, bucketName, objectName]);
  const now = Date.now();
  const kept = answers.get(key);
  if (kept && now - kept.at < keepFor) return kept.allowed;
  const allowed = call<{ allowed?: boolean }>(
    "IsS3ActionAllowed",
    { action, bucketName, objectName, conditionValues: {} },
    { silent: true },
  ).then(
    (r) => r.allowed === true,
    () => false,
  );
  if (answers.size > 500) answers.clear();
  answers.set(key, { at: now, allowed });
  return allowed;
}

// The actions of the list that the user may take on bucket (objectName for
// the object actions), asked all at once; empty until the answers are in.
export function useAllowed(bucket: string, actions: Record<string, string>): Set<string> {
  const [allowed, setAllowed] = useState<Set<string>>(new Set());
  const key = JSON.stringify([bucket, actions]);
  useEffect(() => {
    let live = true;
    setAllowed(new Set());
    const names = Object.keys(actions);
    void Promise.all(names.map((n) => actionAllowed(n, bucket, actions[n]))).then((answers) => {
      if (live) setAllowed(new Set(names.filter((_, i) => answers[i])));
    });
    return () => {
      live = false;
    };
  }, [key]);
  return allowed;
}
