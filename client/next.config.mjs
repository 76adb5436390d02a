/** @type {import('next').NextConfig} */
const nextConfig = {
  output: 'export',
  // A fixed build id keeps two builds of the same sources byte-identical.
  generateBuildId: async () => 'pelmark',
  images: { unoptimized: true },
  poweredByHeader: false,
  reactStrictMode: true,
  devIndicators: false,
};

export default nextConfig;
