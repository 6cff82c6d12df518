// The AWS SDK for JavaScript v3's IAM client against the server: users and
// access keys created and listed, and one refusal, as the SDK parses them;
// the result as JSON on standard output. The endpoint, keys and region come
// from the environment (IAM_ENDPOINT, AWS_ACCESS_KEY_ID, ...).
import {
  CreateAccessKeyCommand,
  CreateUserCommand,
  GetUserCommand,
  IAMClient,
  ListAccessKeysCommand,
  paginateListUsers,
} from "@aws-sdk/client-iam";

const client = new IAMClient({
  endpoint: process.env.IAM_ENDPOINT,
  region: process.env.AWS_DEFAULT_REGION,
  maxAttempts: 1,
});

const [prefix, ...names] = process.argv.slice(2);
const out = { created: [], keys: {}, listed: [] };
for (const name of names) {
  const made = await client.send(
    new CreateUserCommand({ UserName: name, Path: prefix, Tags: [{ Key: "sdk", Value: "js" }] }),
  );
  out.created.push({ name: made.User.UserName, tags: made.User.Tags, dated: made.User.CreateDate instanceof Date });
  const key = await client.send(new CreateAccessKeyCommand({ UserName: name }));
  const listed = await client.send(new ListAccessKeysCommand({ UserName: name }));
  out.keys[name] = {
    id: key.AccessKey.AccessKeyId,
    secret: key.AccessKey.SecretAccessKey,
    status: key.AccessKey.Status,
    listed: listed.AccessKeyMetadata.map((k) => k.AccessKeyId),
  };
}
for await (const page of paginateListUsers({ client, pageSize: 2 }, { PathPrefix: prefix })) {
  for (const u of page.Users ?? []) out.listed.push(u.UserName);
}
try {
  await client.send(new GetUserCommand({ UserName: "nobody-at-all" }));
  out.error = null;
} catch (err) {
  out.error = { name: err.name, status: err.$metadata?.httpStatusCode, message: err.message };
}
console.log(JSON.stringify(out));
