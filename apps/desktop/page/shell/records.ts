// The backend's records as the page receives them: every key present, lists never null, absent
// texts empty. Only what the page reads is typed; everything else passes through unread.

export interface DiscoveredServer {
  name: string;
  endpoint: string;
  transport: string;
  status: string;
  brisel_managed: boolean;
}

export interface ClientScanResult {
  client: string;
  config_path: string;
  exists: boolean;
  servers: DiscoveredServer[];
  parse_error: string;
}

export interface DiscoveredExtension {
  client: string;
  type: string;
  name: string;
  version: string;
  marketplace: string;
  enabled: boolean;
  detail: string;
  installed_at: string;
}

export interface ScanSummary {
  total_clients: number;
  configured_count: number;
  total_servers: number;
  approved_servers: number;
  unknown_servers: number;
  total_plugins: number;
  total_skills: number;
}

export interface ScanResult {
  timestamp: string;
  hostname: string;
  clients: ClientScanResult[];
  extensions: DiscoveredExtension[];
  summary: ScanSummary;
}

export interface WhoamiResult {
  authenticated: boolean;
  email?: string;
  user_id?: string;
  org_id?: string;
  org_name?: string;
  expires_at?: string;
  expired?: boolean;
}

export interface DeviceFlowInit {
  device_code: string;
  user_code: string;
  verification_uri: string;
  expires_in: number;
  interval: number;
}

export interface DeviceFlowPoll {
  status: string;
  message: string;
  user_email?: string;
  user_id?: string;
  org_id?: string;
  org_name?: string;
}

export interface ExchangeLink {
  code: string;
  redeem_url: string;
  expires_at: string;
}
