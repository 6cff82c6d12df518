// The AWS SDK for JavaScript v3 against the server: one step per call, its
// result as JSON on standard output. The endpoint, keys and region come
// from the environment (S3_ENDPOINT, AWS_ACCESS_KEY_ID, ...).
import {
  GetObjectCommand,
  PutObjectCommand,
  S3Client,
  paginateListObjectsV2,
} from "@aws-sdk/client-s3";
import { getSignedUrl } from "@aws-sdk/s3-request-presigner";
import { createReadStream, statSync } from "node:fs";
import { Readable } from "node:stream";

const client = new S3Client({
  endpoint: process.env.S3_ENDPOINT,
  region: process.env.AWS_DEFAULT_REGION,
  forcePathStyle: true,
  maxAttempts: 1,
});

const [step, bucket, ...args] = process.argv.slice(2);
let out;
if (step === "put") {
  // Keys arrive as JSON: they may hold any character. The answer names
  // those stored; a key the server refuses is left out.
  out = [];
  for (const key of JSON.parse(args[0])) {
    try {
      await client.send(new PutObjectCommand({ Bucket: bucket, Key: key, Body: "v" }));
      out.push(key);
    } catch (err) {
      if (err.$metadata?.httpStatusCode !== 400) throw err;
    }
  }
} else if (step === "list") {
  // Keys come back percent-encoded, which the SDK leaves to the caller.
  out = [];
  const pages = paginateListObjectsV2({ client, pageSize: 3 }, { Bucket: bucket, EncodingType: "url" });
  for await (const page of pages) {
    for (const o of page.Contents ?? []) out.push(decodeURIComponent(o.Key));
  }
} else if (step === "presign") {
  // The PUT's body is named so that the checksum the SDK signs into the
  // URL is that of what curl sends.
  const [key, body] = args;
  out = {
    get: await getSignedUrl(client, new GetObjectCommand({ Bucket: bucket, Key: key, ChecksumMode: "ENABLED" }), {
      expiresIn: 300,
    }),
    put: await getSignedUrl(client, new PutObjectCommand({ Bucket: bucket, Key: key + ".put", Body: body }), {
      expiresIn: 300,
    }),
  };
} else if (step === "putstream") {
  // A file's bytes as a stream body, the ways users write it: the file's
  // own read stream with and without its length (the SDK finds a file
  // stream's), and a stream of slices (as from a generator) with its length
  // (of one without, the SDK itself refuses to send). The answer is the
  // object's ETag.
  const [key, file, form] = args;
  let body;
  let length;
  if (form === "file-with-length") {
    body = createReadStream(file);
    length = statSync(file).size;
  } else if (form === "file") {
    body = createReadStream(file);
  } else if (form === "slices-with-length") {
    length = statSync(file).size;
    body = Readable.from(
      (async function* () {
        for await (const chunk of createReadStream(file, { highWaterMark: 100 * 1024 })) yield Buffer.from(chunk);
      })(),
    );
  } else {
    throw new Error(`unknown stream form ${form}`);
  }
  const put = await client.send(new PutObjectCommand({ Bucket: bucket, Key: key, Body: body, ContentLength: length }));
  out = { etag: put.ETag };
} else {
  throw new Error(`unknown step ${step}`);
}
process.stdout.write(JSON.stringify(out));
