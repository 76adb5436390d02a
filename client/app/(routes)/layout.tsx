import type { Metadata } from 'next';
import type { ReactNode } from 'react';

// The route documents carry the icon link; the not-found document does not.
export const metadata: Metadata = {
  icons: { icon: [{ url: '/favicon.ico', type: 'image/x-icon', sizes: '16x16' }] },
};

export default function RoutesLayout({ children }: Readonly<{ children: ReactNode }>) {
  return children;
}
