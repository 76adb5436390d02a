'use client';

import { useEffect, useState, type ReactNode } from 'react';
import { motion } from 'motion/react';
import { Activity, ChevronRight, CircleCheckBig, Fingerprint, Monitor, Shield, ShieldCheck } from 'lucide-react';
import { invokeCommand } from '@/lib/bridge';
import type { SystemInfo } from '@/lib/registration';
import { coresValue, footerLines, infoRowValue, rdpBadge, rdpValue } from '@/lib/summary';

function InfoRow({ label, value, mono = false }: { label: string; value?: unknown; mono?: boolean }) {
  const valueClass = mono
    ? 'rounded-xl border border-slate-100 bg-slate-50 p-2.5 font-mono text-[13px] text-slate-700 transition-colors group-hover:border-blue-100 group-hover:bg-blue-50/30'
    : 'text-[15px] font-bold text-slate-700';
  return (
    <div className="group space-y-1" data-testid={`row-${label}`}>
      <p className="text-[10px] font-black tracking-[0.15em] text-slate-400 uppercase transition-colors group-hover:text-blue-500">
        {label}
      </p>
      <p className={valueClass}>{infoRowValue(value)}</p>
    </div>
  );
}

function Section({ icon, title, children }: { icon: ReactNode; title: string; children: ReactNode }) {
  return (
    <section className="space-y-6">
      <div className="flex items-center gap-3 border-b border-slate-50 pb-4">
        {icon}
        <h2 className="text-xs font-bold tracking-widest text-slate-800 uppercase">{title}</h2>
      </div>
      <div className="space-y-4">{children}</div>
    </section>
  );
}

function LoadingView() {
  return (
    <div className="flex min-h-screen items-center justify-center bg-[#F8FAFC]" data-testid="stats-loading">
      <div className="flex flex-col items-center gap-6">
        <div className="relative h-16 w-16">
          <div className="absolute inset-0 rounded-full border-4 border-blue-100" />
          <div className="absolute inset-0 animate-spin rounded-full border-4 border-blue-600 border-t-transparent" />
        </div>
        <p className="animate-pulse font-semibold tracking-tight text-slate-500">Running Diagnostic...</p>
      </div>
    </div>
  );
}

/** Ends the program: the native side closes the main window as its user would. */
function confirmAndExit() {
  invokeCommand('plugin:event|emit', { event: 'app::exit', payload: null }).catch((error) =>
    console.error('Could not end the program:', error),
  );
}

export default function StatsPage() {
  const [record, setRecord] = useState<SystemInfo | null>(null);
  const [loading, setLoading] = useState(true);

  useEffect(() => {
    invokeCommand<SystemInfo>('get_system_info')
      .then(
        (info) => setRecord(info),
        (error) => console.error('Failed to fetch system info:', error),
      )
      .finally(() => setLoading(false));
  }, []);

  if (loading) return <LoadingView />;

  const r: SystemInfo = record ?? {};
  const badge = rdpBadge(r.is_rdp);
  const [osLine, archLine] = footerLines(record);

  return (
    <main className="flex min-h-screen flex-col items-center justify-center bg-[#F8FAFC] p-4 md:p-8 wide-low:py-4">
      <motion.div
        data-testid="summary-card"
        className="w-full max-w-4xl overflow-hidden rounded-[2.5rem] border border-slate-100 bg-white shadow-2xl shadow-slate-200/60"
        initial={{ opacity: 0, y: 30 }}
        animate={{ opacity: 1, y: 0 }}
        transition={{ duration: 0.6, ease: 'easeOut' }}
      >
        <div className="relative bg-linear-to-r from-blue-600 to-indigo-700 p-8 text-white md:p-12 wide-low:py-8">
          <div className="pointer-events-none absolute top-0 right-0 p-8 opacity-10">
            <Shield size={160} />
          </div>
          <div className="relative z-10 flex flex-col items-center gap-6 md:flex-row" data-testid="summary-header">
            <div className="rounded-3xl border border-white/20 bg-white/20 p-4 ring-4 ring-white/10 backdrop-blur-md">
              <CircleCheckBig size={48} className="text-white" />
            </div>
            <div className="text-center md:text-left">
              <div className="mb-2 flex items-center justify-center gap-3 md:justify-start">
                <span className="rounded-full border border-white/20 bg-white/20 px-3 py-1 text-[10px] font-black tracking-[0.2em] uppercase backdrop-blur-sm">
                  Certified Device
                </span>
                <span className="h-1.5 w-1.5 animate-pulse rounded-full bg-green-400 shadow-[0_0_8px_rgba(74,222,128,1)]" />
              </div>
              <h1 className="mb-2 text-3xl font-black tracking-tight md:text-4xl">Registration Success</h1>
              <p className="max-w-xl font-medium text-blue-100/80">
                This workstation has been successfully verified, hashed, and registered with the Pelmark.
              </p>
            </div>
          </div>
        </div>

        <div className="p-8 md:p-12 wide-low:py-8">
          <div className="grid grid-cols-1 gap-x-12 gap-y-10 md:grid-cols-2" data-testid="summary-grid">
            <Section icon={<Fingerprint size={20} className="text-blue-500" />} title="Device Fingerprint">
              <InfoRow label="Computer Name" value={r.computer_name} />
              <InfoRow label="System ID" value={r.id} mono />
              <InfoRow label="Serial Number" value={r.serial_number} mono />
              <InfoRow label="MAC Identifier" value={r.mac_address} mono />
            </Section>
            <Section icon={<Activity size={20} className="text-indigo-500" />} title="Technical Parameters">
              <InfoRow label="Processor" value={r.processor_name} />
              <div className="grid grid-cols-2 gap-4">
                <InfoRow label="CPU Cores" value={coresValue(r.cpu_cores)} />
                <InfoRow label="Memory" value={r.ram_size} />
              </div>
              <InfoRow label="Storage" value={r.hard_disk_size} />
              <div className="flex items-center justify-between rounded-2xl border border-slate-100 bg-slate-50 p-4 transition-colors hover:bg-slate-100/50">
                <div className="space-y-1">
                  <p className="text-[10px] font-black tracking-widest text-slate-400 uppercase">RDP Connection</p>
                  <p className="font-bold text-slate-800" data-testid="rdp-value">
                    {rdpValue(r.rdp_id)}
                  </p>
                </div>
                <div
                  data-testid="rdp-badge"
                  className={`flex items-center gap-2 rounded-full px-3 py-1.5 text-[10px] font-black tracking-tighter text-white ${badge.remote ? 'bg-red-500' : 'bg-emerald-500'}`}
                >
                  <ShieldCheck size={12} />
                  {badge.word}
                </div>
              </div>
            </Section>
          </div>

          <div
            className="mt-12 flex flex-col items-center justify-between gap-6 border-t border-slate-50 pt-10 md:flex-row wide-low:mt-8 wide-low:pt-6"
            data-testid="summary-footer"
          >
            <div className="flex items-center gap-4">
              <div className="rounded-2xl bg-slate-50 p-3 text-slate-400">
                <Monitor size={24} />
              </div>
              <div className="space-y-0.5">
                <p className="text-sm font-bold text-slate-800" data-testid="os-line">
                  {osLine}
                </p>
                <p className="text-xs leading-none font-medium tracking-widest text-slate-400 uppercase" data-testid="arch-line">
                  {archLine}
                </p>
              </div>
            </div>
            <button
              type="button"
              onClick={confirmAndExit}
              className="flex items-center gap-3 rounded-2xl bg-slate-900 px-10 py-4 font-bold text-white shadow-xl shadow-slate-200 transition-all hover:bg-black active:scale-95"
            >
              Confirm &amp; Exit
              <ChevronRight size={18} />
            </button>
          </div>
        </div>
      </motion.div>
      <p className="mt-8 text-[10px] font-bold tracking-[0.3em] text-slate-400 uppercase wide-low:mt-4">
        Infrastructure Authentication Node • 572-88-CERT
      </p>
    </main>
  );
}
