// The administration views by route, and their menu entries.
import "./admin.css";
import { Backends } from "./Backends";
import { Regions } from "./Regions";
import type { AdminRoute } from "./routes";
import { System } from "./System";
import { Groups, GroupDetails } from "./iam/Groups";
import { InlinePolicy, Policies, PolicyDetails } from "./iam/Policies";
import { useIamRights } from "./iam/shared";
import { UserDetails, Users } from "./iam/Users";

// A details view is keyed by what it shows: moving from one user (group,
// policy) to another starts afresh, so no state of the first one (a new
// key's secret, a pending reply, a half-typed form) reaches the second.
export function AdminView({ route }: { route: AdminRoute }) {
  switch (route.view) {
    case "backends":
      return <Backends />;
    case "regions":
      return <Regions />;
    case "system":
      return <System />;
    case "iam-users":
      return <Users />;
    case "iam-user":
      return <UserDetails key={route.user} user={route.user} />;
    case "iam-groups":
      return <Groups />;
    case "iam-group":
      return <GroupDetails key={route.group} group={route.group} />;
    case "iam-policies":
      return <Policies />;
    case "iam-policy":
      return <PolicyDetails key={route.policy} policy={route.policy} />;
    case "iam-inline":
      return (
        <InlinePolicy key={`${route.kind}/${route.owner}/${route.policy}`} kind={route.kind} owner={route.owner}
          policy={route.policy} />
      );
  }
}

const iamListings = ["iam:ListUsers", "iam:ListGroups", "iam:ListPolicies"];

// Backends and regions are read by everyone signed in; the IAM entry shows
// when the caller may list any of its parts.
export function AdminNav({ at }: { at: string }) {
  const may = useIamRights(iamListings);
  const iam = iamListings.find(may);
  const first = iam === "iam:ListGroups" ? "#/iam/groups" : iam === "iam:ListPolicies" ? "#/iam/policies" : "#/iam/users";
  const cls = (v: string) => (at === v || at.startsWith(`${v}-`) ? "current" : "");
  return (
    <>
      <a href="#/backends" class={cls("backends")}>
        Backends
      </a>
      <a href="#/regions" class={cls("regions")}>
        Virtual Regions
      </a>
      {iam && (
        <a href={first} class={cls("iam")}>
          IAM
        </a>
      )}
      <a href="#/system" class={`system ${cls("system")}`}>
        System
      </a>
    </>
  );
}
