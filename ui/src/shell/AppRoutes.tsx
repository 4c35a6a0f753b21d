import { Route, Routes } from 'react-router-dom';
import { AppLayout } from './AppLayout';
import { TrafficWorkspacePage } from '../pages/traffic/TrafficWorkspacePage';
import { RulesPage } from '../pages/rules/RulesPage';
import {
  AssistantPage,
  ComposerPage,
  DiagnosisPage,
  HomePage,
  JourneyPage,
  PerformancePage,
  SessionsPage,
  SettingsPage,
} from '../pages/placeholders';

export function AppRoutes() {
  return (
    <Routes>
      <Route element={<AppLayout />}>
        <Route index element={<HomePage />} />
        <Route path="traffic" element={<TrafficWorkspacePage />} />
        <Route path="composer" element={<ComposerPage />} />
        <Route path="rules" element={<RulesPage />} />
        <Route path="sessions" element={<SessionsPage />} />
        <Route path="performance" element={<PerformancePage />} />
        <Route path="journey" element={<JourneyPage />} />
        <Route path="diagnosis" element={<DiagnosisPage />} />
        <Route path="ai-assistant" element={<AssistantPage />} />
        <Route path="settings" element={<SettingsPage />} />
      </Route>
    </Routes>
  );
}
