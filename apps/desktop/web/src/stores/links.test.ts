import { describe, expect, it } from "vitest";
import { DROP_FILES_TEXT, MAX_LINK_LENGTH, check_link, is_local_link_host, parse_drop } from "./links";

const long_link = (length: number) => {
  const head = "https://example.com/";
  return head + "a".repeat(length - head.length);
};

describe("check_link", () => {
  it.each<[string, string, string | undefined]>([
    ["surrounding white space is trimmed", "  https://example.com/v.mp4\n", "https://example.com/v.mp4"],
    ["no-break space and U+FEFF around", "\u00a0\ufeffhttps://example.com/\u2028", "https://example.com/"],
    ["capitals come back unchanged", "HTTPS://EXAMPLE.COM/Video", "HTTPS://EXAMPLE.COM/Video"],
    ["a space inside the path", "https://example.com/a b", undefined],
    ["an ideographic space inside", "https://example.com/a\u3000b", undefined],
    ["ftp", "ftp://example.com/file", undefined],
    ["no scheme", "example.com/video", undefined],
    ["empty", "   ", undefined],
    ["not a URL", "https://", undefined],
    ["exactly 4096", long_link(MAX_LINK_LENGTH), long_link(MAX_LINK_LENGTH)],
    ["4097", long_link(MAX_LINK_LENGTH + 1), undefined],
    ["IPv6 loopback", "http://[::1]/x", undefined],
    ["IPv6 loopback with port", "http://[::1]:8080/x", undefined],
    ["IPv4 loopback as one hex number", "http://0x7f000001/x", undefined],
    ["shortened IPv4 loopback", "http://127.1/x", undefined],
    ["172.16.0.1", "http://172.16.0.1/", undefined],
    ["169.254.1.1", "http://169.254.1.1/", undefined],
    ["*.local", "http://nas.local/v", undefined],
    ["*.localhost", "http://app.localhost/v", undefined],
    ["localhost", "http://LOCALHOST:3000/", undefined],
    ["172.32.0.1", "http://172.32.0.1/", "http://172.32.0.1/"],
    ["192.169.0.1", "http://192.169.0.1/", "http://192.169.0.1/"],
    ["100.64.0.1", "http://100.64.0.1/", "http://100.64.0.1/"],
    ["link-local IPv6", "http://[fe80::1]/", "http://[fe80::1]/"],
  ])("%s", (_name, text, result) => {
    expect(check_link(text)).toBe(result);
  });
});

describe("is_local_link_host", () => {
  it.each<[string, boolean]>([
    ["[::1]", true],
    ["0.0.0.0", true],
    ["10.1.2.3", true],
    ["192.168.0.1", true],
    ["172.31.255.255", true],
    ["172.15.0.1", false],
    ["[::]", false],
    ["[fc00::1]", false],
    ["[::ffff:7f00:1]", false],
    ["255.255.255.255", false],
    ["example.com", false],
    ["localhost.example.com", false],
  ])("%s → %s", (host, local) => {
    expect(is_local_link_host(host)).toBe(local);
  });
});

describe("parse_drop", () => {
  it.each<[string, { uriList?: string; plain?: string; fileCount?: number }, unknown]>([
    [
      "URI list with a comment and two links",
      { uriList: "# from the browser\r\nhttps://a.example/1\r\nhttps://b.example/2\r\n" },
      { link: "https://a.example/1" },
    ],
    ["files only", { fileCount: 2 }, { error: DROP_FILES_TEXT }],
    ["a file with a link", { plain: " https://a.example/v ", fileCount: 1 }, { link: "https://a.example/v" }],
    ["two links on two lines of plain text", { plain: "https://a.example/1\nhttps://b.example/2" }, undefined],
    ["local link only", { uriList: "http://localhost/x" }, undefined],
    ["bad list line, good plain text", { uriList: "ftp://x/", plain: "https://a.example/" }, { link: "https://a.example/" }],
  ])("%s", (_name, data, result) => {
    expect(parse_drop({ uriList: data.uriList ?? "", plain: data.plain ?? "", fileCount: data.fileCount ?? 0 })).toEqual(
      result,
    );
  });
});
