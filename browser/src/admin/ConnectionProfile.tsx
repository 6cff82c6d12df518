// The connection profile of a bucket for desktop S3 clients: an XML
// property list naming this server (host, scheme and port, neither of them
// to be changed) and the bucket as the default path.

function xmlText(s: string): string {
  return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
}

export function connectionProfile(bucket: string, where: { hostname: string; protocol: string; port: string }): string {
  const scheme = where.protocol.replace(/:$/, "");
  const port = where.port || (scheme === "https" ? "443" : "80");
  const entry = (key: string, value: string) =>
    `\t<key>${xmlText(key)}</key>\n\t<string>${xmlText(value)}</string>\n`;
  return (
    '<?xml version="1.0" encoding="UTF-8"?>\n' +
    '<plist version="1.0">\n<dict>\n' +
    entry("Protocol", "s3") +
    entry("Vendor", `vorerero-${where.hostname}`) +
    entry("Description", `Vorerero at ${where.hostname}`) +
    entry("Scheme", scheme) +
    entry("Default Hostname", where.hostname) +
    entry("Default Port", port) +
    entry("Default Path", bucket) +
    "\t<key>Hostname Configurable</key>\n\t<false/>\n" +
    "\t<key>Port Configurable</key>\n\t<false/>\n" +
    "</dict>\n</plist>\n"
  );
}

export function ConnectionProfileButton({ bucket }: { bucket: string }) {
  const download = () => {
    const text = connectionProfile(bucket, location);
    const url = URL.createObjectURL(new Blob([text], { type: "application/xml" }));
    const a = document.createElement("a");
    a.href = url;
    a.download = `${location.hostname}-${bucket}.profile`;
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
  };
  return (
    <button type="button" class="connection-profile" onClick={download}>
      Connection profile
    </button>
  );
}
