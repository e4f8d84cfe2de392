// Analysis results the tests hand to the stand-in core.

const MB = 1048576;

export const HLS_LINK = "https://media.example/lecture/master.m3u8";
export const DRM_LINK = "https://media.example/protected/manifest.mpd";
export const YT_LINK = "https://video.example/watch?v=abc";

export const HLS_INFO = {
  provider: "hls",
  sourceUrl: HLS_LINK,
  title: "Лекция 1. Введение в алгоритмы и структуры данных",
  durationSecs: 3725,
  thumbnailUrl: "http://media.example/poster.jpg",
  protection: { type: "aes128" },
  variants: [
    {
      id: "v1080",
      kind: "videoAudio",
      container: "ts",
      resolution: { width: 1920, height: 1080 },
      bitrate: 5000000,
      sizeBytes: 812 * MB,
      codecs: "avc1.640028, mp4a.40.2",
      protection: { type: "aes128" },
    },
    {
      id: "v720",
      kind: "videoAudio",
      container: "ts",
      resolution: { width: 1280, height: 720 },
      bitrate: 2500000,
      sizeBytes: 401 * MB,
      codecs: "avc1.4d401f, mp4a.40.2",
      protection: { type: "aes128" },
    },
    {
      id: "a",
      kind: "audioOnly",
      container: "m4a",
      resolution: null,
      bitrate: 128000,
      sizeBytes: null,
      codecs: "mp4a.40.2",
      protection: { type: "aes128" },
    },
  ],
  audioTracks: [
    { id: "ru", language: "ru", label: "Русский", codecs: null },
    { id: "en", language: "en", label: null, codecs: null },
  ],
};

export const DRM_INFO = {
  provider: "dash",
  sourceUrl: DRM_LINK,
  title: "Защищённый фильм",
  durationSecs: 5400,
  thumbnailUrl: null,
  protection: { type: "drm", system: "widevine" },
  variants: [
    {
      id: "d1",
      kind: "videoOnly",
      container: "mp4",
      resolution: { width: 3840, height: 2160 },
      bitrate: null,
      sizeBytes: null,
      codecs: "hvc1.2.4.L153",
    },
    {
      id: "d2",
      kind: "videoOnly",
      container: "mp4",
      resolution: { width: 1920, height: 1080 },
      bitrate: null,
      sizeBytes: 2048 * MB,
      codecs: null,
    },
  ],
  audioTracks: [{ id: "a1", language: "ru", label: null, codecs: null }],
};

export const UNSUPPORTED_ERROR = {
  kind: "provider",
  error: {
    kind: "unsupported",
    reason: "Источник не поддерживается",
    diagnostics: {
      steps: [
        "http: ответ text/html, не медиафайл",
        "hls: нет тега #EXTM3U",
        "dash: нет корня MPD",
        "ytdlp: сайт не в списке поддерживаемых",
      ],
    },
  },
};
