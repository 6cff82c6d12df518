// The jayson JSON-RPC 2.0 client against the console's service "Web":
// signs in, then makes the calls the console makes first. Prints one JSON
// object with what came back.
//
// Usage: node console.mjs <endpoint> <user> <password> <bucket>
import jayson from "jayson";

const [endpoint, user, password, bucket] = process.argv.slice(2);
const url = new URL(endpoint);

function client(token) {
  const headers = token ? { Authorization: `Bearer ${token}` } : {};
  return jayson.client.http({ hostname: url.hostname, port: url.port, path: "/vorerero/webrpc", headers });
}

// The reply's error object or result, as one record.
function request(c, method, params) {
  return new Promise((resolve, reject) => {
    c.request(method, params, (err, reply) => {
      if (err) return reject(err);
      resolve(reply.error ? { error: reply.error } : { result: reply.result });
    });
  });
}

const anonymous = client();
const out = {};
out.init = await request(anonymous, "Web.GetWebInitProperties", {});
out.denied = await request(anonymous, "Web.IsAdmin", {});
out.login = await request(anonymous, "Web.Login", { username: user, password });
const signedIn = client(out.login.result.token);
out.isAdmin = await request(signedIn, "Web.IsAdmin", [{}]);
out.buckets = await request(signedIn, "Web.ListBuckets", {});
out.objects = await request(signedIn, "Web.ListObjects", { bucketName: bucket, prefix: "" });
out.unknown = await request(signedIn, "Web.NoSuchMethod", {});
console.log(JSON.stringify(out));
