import type { Metadata } from 'next';
import type { ReactNode } from 'react';
import './globals.css';

export const metadata: Metadata = {
  title: 'Pelmark',
  description: 'Registers this exam-centre workstation with the registration server',
};

export default function RootLayout({ children }: Readonly<{ children: ReactNode }>) {
  return (
    <html lang="en">
      <body className="geist-sans-variable geist-mono-variable antialiased">{children}</body>
    </html>
  );
}
