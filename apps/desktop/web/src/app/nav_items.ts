// The main window's pages in navigation order, with their icons.

import { Clock3, Download, Globe, LayoutGrid, ScanSearch, Settings2, type LucideIcon } from "lucide-react";
import type { PageId } from "../stores/navigation";

export interface NavItem {
  id: PageId;
  icon: LucideIcon;
}

export const NAV_ITEMS: readonly NavItem[] = [
  { id: "overview", icon: LayoutGrid },
  { id: "downloads", icon: Download },
  { id: "inspector", icon: ScanSearch },
  { id: "history", icon: Clock3 },
  { id: "browser", icon: Globe },
  { id: "settings", icon: Settings2 },
];

export function nav_index(page: string): number {
  const i = NAV_ITEMS.findIndex((item) => item.id === page);
  return i < 0 ? 0 : i;
}
