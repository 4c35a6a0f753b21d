// The journey records as the back end writes them.

export interface JourneyStep {
  id: string;
  traffic_event_id: string;
  label: string | null;
  note: string | null;
  position: number;
}

export interface ManualJourney {
  id: string;
  name: string;
  steps: JourneyStep[];
  created_at: string;
  updated_at: string;
}

export interface JourneySummary {
  journey_id: string;
  total_duration_ms: number | null;
  request_count: number;
  error_count: number;
  slow_count: number;
  total_transferred_bytes: number;
  hosts_involved: string[];
}

export interface EstimatedJourneyStep {
  traffic_event_id: string;
  method: string;
  url: string;
  host: string;
  timestamp: string;
  boundary_reason: string;
}

export interface EstimatedJourney {
  steps: EstimatedJourneyStep[];
  note: string;
}
