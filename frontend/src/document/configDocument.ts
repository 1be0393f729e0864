// The configuration document in the shape the wizard sends it: the keys of
// the installer's configuration that the wizard fills, in writing order.
// Everything else takes the back end's defaults.

export interface DocumentNode {
  hostname: string;
  ssh_port: number;
  ssh_user: string;
}

export interface SmtpClientDocument {
  host: string;
  port: number;
  from: string;
  username: string;
  password: string;
  useSsl: boolean;
}

export interface AdminUserDocument {
  username: string;
  first_name: string;
  last_name: string;
  email: string;
}

export type CertManagerDocument =
  | { type: "manual"; cert_path: string; key_path: string }
  | { type: "http01"; email: string }
  | {
      type: "dns01";
      provider: string;
      email: string;
      credentials: Record<string, string>;
      resolver?: {
        route53?: { region: string; hostedZoneID: string };
        rfc2136?: { nameserver: string; tsigKeyName: string; tsigAlgorithm: string };
      };
    };

export interface ConfigDocument {
  settings: {
    name: string;
    env: string;
    global?: { hostname: string };
    ssh: {
      user: string;
      public_key: { path: string };
      private_key: { path: string };
      private_key_password?: string;
    };
  };
  infrastructure: {
    type: "k8s_installation";
    // The key the back end reads, spelled as it spells it.
    kuberenetes_cluster: { control_plane_nodes: DocumentNode[]; worker_nodes: DocumentNode[] };
  };
  products: { bundles_to_install: string[] };
  platform_core: { smtpClient?: SmtpClientDocument; admin_user?: AdminUserDocument };
  cert_manager: CertManagerDocument | null;
  autoFilledWithMockData: boolean;
}
