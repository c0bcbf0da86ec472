// Build-side helpers that write the update manifest the update facility reads. No page
// loads this module; the release script imports it under node.

const VERSION_FORM = /^(\d+)\.(\d+)(?:\.(\d+))?$/;

// "4.184" -> "4.184.0"; a three-part version stays as it is; anything else is refused.
export function normalizeVersion(value) {
  const match = typeof value === 'string' ? VERSION_FORM.exec(value) : null;
  if (!match) throw new Error(`Invalid Quorvanel version: ${value}`);
  return match[3] === undefined ? `${value}.0` : value;
}

// The platform key of a Linux build on `machine` (uname's machine name, e.g. x86_64).
export function platformKey(machine) {
  return `linux-${machine}`;
}

// Where the package of `machine` lies below the update host's download folder.
export function packageUrl(updateHost, machine) {
  const host = new URL(updateHost);
  if (host.protocol !== 'https:') throw new Error(`The update host must be an HTTPS address: ${updateHost}`);
  return new URL(`/download/linux/Quorvanel-latest-${machine}`, host).href;
}

// The manifest for one build. `signatureText` is the text of the package's minisign
// signature file; the manifest carries it in base64, the form of the "pubkey" setting.
export function buildUpdateManifest({ version, pubDate, updateHost, machine, signatureText }) {
  const normalized = normalizeVersion(version);
  if (typeof signatureText !== 'string' || !signatureText.startsWith('untrusted comment:')) {
    throw new Error('The signature must be the text of a minisign signature file');
  }
  return {
    version: normalized,
    notes: `Quorvanel ${normalized}`,
    pub_date: new Date(pubDate).toISOString(),
    platforms: {
      [platformKey(machine)]: {
        signature: base64(signatureText),
        url: packageUrl(updateHost, machine),
      },
    },
  };
}

function base64(text) {
  const bytes = new TextEncoder().encode(text);
  let binary = '';
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return btoa(binary);
}
