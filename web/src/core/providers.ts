// Presets for S3-compatible storage, in the order of the set-up wizard's provider list.

export interface Provider {
  name: string;
  endpoint: string;
  region: string;
  help: string;
}

export type ProviderKey = 'b2' | 'r2' | 'wasabi' | 'aws' | 'other';

export const PROVIDERS: Record<ProviderKey, Provider> = {
  b2: {
    name: 'Backblaze B2',
    endpoint: 'https://s3.us-west-004.backblazeb2.com',
    region: 'us-west-004',
    help: "Endpoint and region are on the bucket's page.",
  },
  r2: {
    name: 'Cloudflare R2',
    endpoint: 'https://ACCOUNT_ID.r2.cloudflarestorage.com',
    region: 'auto',
    help: 'Use an R2 API token; put the account id in the endpoint.',
  },
  wasabi: {
    name: 'Wasabi',
    endpoint: 'https://s3.us-east-1.wasabisys.com',
    region: 'us-east-1',
    help: "Match the endpoint to the bucket's region.",
  },
  aws: { name: 'Amazon S3', endpoint: '', region: 'us-east-1', help: 'Leave the endpoint empty.' },
  other: {
    name: 'Other S3-compatible',
    endpoint: 'http://localhost:9000',
    region: 'us-east-1',
    help: 'MinIO, Ceph, Garage…',
  },
};

/** The keys in list order; the first is the wizard's first choice. */
export const PROVIDER_KEYS = Object.keys(PROVIDERS) as ProviderKey[];
