// Pages whose views arrive in later work: each route exists and says plainly what is missing.
import { EmptyState } from '../components/EmptyState';
import { PageHeader } from '../components/PageHeader';

function Placeholder({ title, subtitle }: { title: string; subtitle?: string }) {
  return (
    <div className="flex h-full flex-col overflow-hidden">
      <PageHeader title={title} subtitle={subtitle} />
      <div className="flex-1 overflow-auto p-6">
        <EmptyState title={`${title} is not available yet`} description="This page is still being built." />
      </div>
    </div>
  );
}

export const RulesPage = () => <Placeholder title="Rules" subtitle="Traffic rules engine — block, redirect, mock, modify, delay, and throttle live requests." />;
