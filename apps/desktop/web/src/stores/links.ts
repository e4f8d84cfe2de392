// Which texts the page takes as links: from the clipboard and from drops.

export const MAX_LINK_LENGTH = 4096;

// JavaScript's white space (what trim() removes and \s matches) is exactly
// the set the link rules use: tab, LF, VT, FF, CR, space, no-break space,
// U+FEFF, U+2028, U+2029 and every other space separator.
const WHITE_SPACE = /\s/u;

// True for names the page never offers: localhost, *.localhost, *.local,
// the IPv6 loopback and the private, loopback and link-local IPv4 ranges.
export function is_local_link_host(host: string): boolean {
  let name = host.toLowerCase();
  if (name.startsWith("[")) name = name.slice(1);
  if (name.endsWith("]")) name = name.slice(0, -1);
  if (name === "localhost" || name.endsWith(".localhost") || name.endsWith(".local") || name === "::1") return true;
  const m = /^(\d+)\.(\d+)\.(\d+)\.(\d+)$/.exec(name);
  if (!m) return false;
  const a = Number(m[1]);
  const b = Number(m[2]);
  return (
    a === 127 || a === 10 || a === 0 || (a === 192 && b === 168) || (a === 172 && b >= 16 && b <= 31) || (a === 169 && b === 254)
  );
}

// The trimmed text when it is an http(s) link to a host that is not local.
export function check_link(text: string): string | undefined {
  const trimmed = text.trim();
  if (trimmed.length === 0 || trimmed.length > MAX_LINK_LENGTH || WHITE_SPACE.test(trimmed)) return undefined;
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch {
    return undefined;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return undefined;
  if (is_local_link_host(url.hostname)) return undefined;
  return trimmed;
}

export interface DropData {
  uriList: string;
  plain: string;
  fileCount: number;
}

export type DropResult = { link: string } | { error: string };

export const DROP_FILES_TEXT = "Файлы с диска RUROV пока не открывает - перетащите ссылку на видео или плейлист";

// What a drop holds for parse_drop.
export function drop_data(transfer: DataTransfer): DropData {
  return {
    uriList: transfer.getData("text/uri-list"),
    plain: transfer.getData("text/plain"),
    fileCount: transfer.files.length,
  };
}

// The first acceptable link of a drop (URI list lines, then the plain text),
// a warning for a drop of files only, or nothing.
export function parse_drop(data: DropData): DropResult | undefined {
  const lines = data.uriList
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter((line) => line.length > 0 && !line.startsWith("#"));
  for (const candidate of [...lines, data.plain]) {
    const link = check_link(candidate);
    if (link !== undefined) return { link };
  }
  if (data.fileCount > 0) return { error: DROP_FILES_TEXT };
  return undefined;
}
