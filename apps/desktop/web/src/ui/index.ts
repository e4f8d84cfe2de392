// The UI kit: small presentational components every view is built from.
export { ActionAlert } from "./ActionAlert";
export { AnimatedNumber } from "./AnimatedNumber";
export { Badge, ProviderBadge } from "./Badge";
export { Button, Spinner, type ButtonProps, type ButtonSize, type ButtonVariant } from "./Button";
export { join_classes, override_classes } from "./classes";
export { IconButton, type IconButtonProps } from "./IconButton";
export { SegmentedTabs, Select, Switch, type SelectOption, type TabItem } from "./controls";
export { EmptyState, PageHeader, Panel, PendingFigure, SectionTitle } from "./layout";
export { LogoMark } from "./LogoMark";
export { glide_on_page_clock, prefers_reduced_motion, step_on_page_clock } from "./motion";
export { CellBar, LinearProgress, ProgressBar, ProgressRing } from "./progress";
export { ProviderLabels, provider_label } from "./providers";
export { TextField, type TextFieldProps } from "./TextField";
export type { BadgeTone, ProgressTone } from "./tones";
