// The media's poster. The page never loads an image from the network: the
// core fetches it through its guarded client and answers with a data:
// address, which is all the content policy lets an <img> show.

import { useEffect, useState } from "react";
import { fetch_poster } from "../../lib/commands";

// The poster of `url` as a data: address once the core has it; null before,
// on any failure, and for an address that is not https (never asked for).
export function use_poster(url: string | null): string | null {
  const [image, setImage] = useState<{ url: string; data: string } | null>(null);
  useEffect(() => {
    if (!url || !url.startsWith("https://")) return;
    let current = true;
    fetch_poster(url).then(
      (data) => {
        if (current && typeof data === "string" && data.startsWith("data:image/")) setImage({ url, data });
      },
      () => {},
    );
    return () => {
      current = false;
    };
  }, [url]);
  return image !== null && image.url === url ? image.data : null;
}
