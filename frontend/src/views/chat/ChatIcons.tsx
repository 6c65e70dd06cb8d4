// Small line icons of the chat, on the same 20 × 20 grid as the sidebar's.
import type { ReactNode } from "react";

function Glyph({ children, size = 18 }: { children: ReactNode; size?: number }) {
  return (
    <svg className="icon" viewBox="0 0 20 20" width={size} height={size} aria-hidden="true" focusable="false">
      <g fill="none" stroke="currentColor" strokeWidth="1.7" strokeLinecap="round" strokeLinejoin="round">
        {children}
      </g>
    </svg>
  );
}

export const SendIcon = () => (
  <Glyph>
    <path d="M10 16V4.5M5 9l5-5 5 5" />
  </Glyph>
);
export const StopIcon = () => (
  <Glyph>
    <rect x="5.5" y="5.5" width="9" height="9" rx="1.5" fill="currentColor" />
  </Glyph>
);
export const PlusIcon = () => (
  <Glyph>
    <path d="M10 4v12M4 10h12" />
  </Glyph>
);
export const ArchiveIcon = () => (
  <Glyph size={16}>
    <rect x="3" y="4" width="14" height="3.5" rx="1" />
    <path d="M4.5 7.5V15a1.5 1.5 0 0 0 1.5 1.5h8a1.5 1.5 0 0 0 1.5-1.5V7.5M8 11h4" />
  </Glyph>
);
export const PanelIcon = () => (
  <Glyph>
    <rect x="2.5" y="3.5" width="15" height="13" rx="2" />
    <path d="M7.5 3.5v13" />
  </Glyph>
);
export const ChevronIcon = ({ open }: { open: boolean }) => (
  <Glyph size={16}>
    <path d={open ? "M5 8l5 5 5-5" : "M8 5l5 5-5 5"} />
  </Glyph>
);
export const SparkIcon = () => (
  <Glyph size={16}>
    <path d="M10 2.5l1.6 4.4 4.4 1.6-4.4 1.6L10 14.5l-1.6-4.4L4 8.5l4.4-1.6z" />
  </Glyph>
);
