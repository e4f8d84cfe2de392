// The core's records as they cross into the page (JSON, camelCase keys).

export type ProviderId = "http" | "hls" | "dash" | "kinescope" | "ytdlp";
export type VariantKind = "videoAudio" | "videoOnly" | "audioOnly";
export type Container = "mp4" | "mkv" | "webm" | "mov" | "mp3" | "m4a" | "wav" | "ts" | "unknown";
export type DrmSystem = "widevine" | "playReady" | "fairPlay" | "unknown";
export type OutputFormat = "original" | "mp4" | "mkv" | "webm" | "mov" | "mp3" | "m4a" | "wav";

export const OUTPUT_FORMATS: readonly OutputFormat[] = [
  "original",
  "mp4",
  "mkv",
  "webm",
  "mov",
  "mp3",
  "m4a",
  "wav",
];

export type Protection = { type: "clear" } | { type: "aes128" } | { type: "drm"; system: DrmSystem };

export interface MediaVariant {
  id: string;
  kind: VariantKind;
  container: Container;
  resolution: { width: number; height: number } | null;
  bitrate: number | null;
  sizeBytes: number | null;
  codecs: string | null;
  /** The variant's own protection, sent where the core read the variant's own
   *  playlist; absent otherwise (the media's then tells nothing of it). */
  protection?: Protection;
}

export interface AudioTrack {
  id: string;
  language: string | null;
  label: string | null;
  codecs: string | null;
}

export interface MediaInfo {
  provider: string;
  sourceUrl: string;
  title: string | null;
  durationSecs: number | null;
  thumbnailUrl: string | null;
  protection: Protection;
  variants: MediaVariant[];
  audioTracks: AudioTrack[];
}

export interface Selection {
  variantId: string;
  audioTrackId: string | null;
  output: OutputFormat;
}

export type DownloadPlan =
  | { type: "http"; url: string; headers: unknown; sizeBytes: number | null; supportsRange: boolean }
  | { type: "hls"; [key: string]: unknown }
  | { type: "dash"; [key: string]: unknown }
  | { type: "ytDlp"; [key: string]: unknown };

export type TaskStatus = "queued" | "downloading" | "processing" | "paused" | "completed" | "failed" | "canceled";

export interface Task {
  id: string;
  sourceUrl: string;
  pageUrl: string | null;
  provider: string;
  title: string | null;
  selection: Selection;
  plan: DownloadPlan | null;
  status: TaskStatus;
  outputPath: string;
  bytesDone: number;
  bytesTotal: number | null;
  error: string | null;
  priority: number;
  createdAt: number;
  updatedAt: number;
  completedAt: number | null;
}

export type ProgressStage = "download" | "join" | "convert";

export interface TaskProgress {
  id: string;
  bytesDone: number;
  bytesTotal: number | null;
  totalEstimated: boolean;
  speed: number | null;
  etaSecs: number | null;
  partsDone: number;
  partsTotal: number;
  stage: ProgressStage;
  stageDone: number;
  stageTotal: number;
  /** While the download waits to try again after a failure (the server is
   *  gone, a connection broke): when the next try is due, in milliseconds
   *  since 1970; null (or absent, from an older core) otherwise. */
  retryAt?: number | null;
}

export interface Settings {
  downloadDir: string | null;
  maxConcurrent: number;
  connectionsPerTask: number;
  speedLimitKbps: number | null;
  clipboardMonitor: boolean;
  notifications: boolean;
  ytdlpPath: string | null;
  ffmpegPath: string | null;
  autoUpdateTools: boolean;
  autoUpdateApp: boolean;
  autoResume: boolean;
  openFolderWhenDone: boolean;
}

export type ToolKind = "ytDlp" | "ffmpeg" | "ffprobe";
export type ToolSource = "custom" | "rurov" | "system";

export interface ToolStatus {
  tool: ToolKind;
  path: string | null;
  source: ToolSource | null;
  version: string | null;
  problem: string | null;
}

export type ToolPhase = "downloading" | "verifying" | "extracting" | "done";

export interface ToolProgress {
  tool: ToolKind;
  phase: ToolPhase | string;
  downloaded: number;
  total: number | null;
}

export interface StartupError {
  message: string;
  dbPath: string;
}

export interface AppUpdate {
  version: string;
  notes: string | null;
}

export interface UpdateProgress {
  done: number;
  total: number | null;
}

export interface BridgeStatus {
  running: boolean;
  hostPath: string | null;
  browsers: { name: string; registered: boolean }[];
  extensionDir: string | null;
  error: string | null;
}

export interface PendingOpen {
  url: string;
  pageUrl: string | null;
  title: string | null;
}

// Error values of the core.
export type InputErrorReason = "empty" | "invalid" | "unsupportedScheme" | "localAddressBlocked";

export interface InputError {
  reason: InputErrorReason | string;
  detail?: string | null;
}

export type ProviderError =
  | { kind: "unsupported"; reason: string; diagnostics: { steps: string[] } }
  | { kind: "needsAuth"; hint: string }
  | { kind: "forbidden"; status: number }
  | { kind: "expired" }
  | { kind: "drm"; system: DrmSystem | string }
  | { kind: "toolMissing"; tool: ToolKind | string }
  | { kind: "network"; message: string }
  | { kind: "parse"; message: string };

export type EngineError =
  | { kind: "input"; error: InputError }
  | { kind: "provider"; error: ProviderError }
  | { kind: "store"; error: string };

export type InstallError =
  | { kind: "network"; detail: string }
  | { kind: "checksum"; expected?: string; actual?: string }
  | { kind: "archive"; detail: string }
  | { kind: "io"; detail: string }
  | { kind: "noChecksum" };
