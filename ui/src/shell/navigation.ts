// Hand-overs into the Traffic page go through router location state only.
import type { NavigateFunction } from 'react-router-dom';

export interface TrafficLocationState {
  filterText?: string;
  selectEventId?: string;
}

export function openTrafficWithFilter(navigate: NavigateFunction, text: string): void {
  navigate('/traffic', { state: { filterText: text } satisfies TrafficLocationState });
}

export function openTrafficEvent(navigate: NavigateFunction, id: string): void {
  navigate('/traffic', { state: { selectEventId: id } satisfies TrafficLocationState });
}

export interface NavItem {
  to: string;
  label: string;
  end: boolean;
}

export const NAV_ITEMS: NavItem[] = [
  { to: '/', label: 'Home', end: true },
  { to: '/traffic', label: 'Traffic', end: false },
  { to: '/composer', label: 'Composer', end: false },
  { to: '/rules', label: 'Rules', end: false },
  { to: '/sessions', label: 'Sessions', end: false },
  { to: '/performance', label: 'Performance', end: false },
  { to: '/journey', label: 'Journey', end: false },
  { to: '/diagnosis', label: 'Diagnosis', end: false },
  { to: '/ai-assistant', label: 'AI Assistant', end: false },
  { to: '/settings', label: 'Settings', end: false },
];
