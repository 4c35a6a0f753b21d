// Settings → gRPC: uploaded Protobuf descriptor files, stored for later and never parsed here.
import { useCallback, useEffect, useState, type ChangeEvent } from 'react';
import { api } from '../../api';
import { errorMessage } from '../../lib/format';
import { Box, Heading } from './parts';

interface DescriptorSource {
  id: string;
  name: string;
  kind: string;
}

export function DescriptorSettings() {
  const [descriptors, setDescriptors] = useState<DescriptorSource[]>([]);
  const [error, setError] = useState<string | null>(null);
  const list = useCallback(() => {
    api.listGrpcDescriptors().then(
      (d) => setDescriptors(d as unknown as DescriptorSource[]),
      (e) => setError(errorMessage(e)),
    );
  }, []);
  useEffect(list, [list]);

  const upload = async (e: ChangeEvent<HTMLInputElement>) => {
    const file = e.target.files?.[0];
    e.target.value = '';
    if (!file) return;
    try {
      const bytes = Array.from(new Uint8Array(await file.arrayBuffer()));
      await api.addGrpcDescriptor(file.name, file.name.endsWith('.proto') ? 'PROTO_FILE' : 'DESCRIPTOR_SET', bytes);
      list();
    } catch (err) {
      setError(errorMessage(err));
    }
  };
  const remove = async (id: string) => {
    setError(null);
    try {
      await api.deleteGrpcDescriptor(id);
      list();
    } catch (err) {
      // The list stays as it was.
      setError(`The descriptor was not deleted: ${errorMessage(err)}`);
    }
  };

  return (
    <div className="flex max-w-xl flex-col gap-3">
      <Heading>gRPC Protobuf Descriptors</Heading>
      <p className="text-sm text-slate-600">
        Live gRPC message capture is architecture-only in this build (it requires HTTP/2 framing this proxy does not yet
        implement). Descriptors uploaded here are stored for a future decode step — they are never parsed or executed now.
      </p>
      <label className="w-fit cursor-pointer rounded-md border border-slate-300 bg-white px-3 py-1.5 text-sm hover:bg-slate-50">
        Upload .proto or descriptor set
        <input type="file" accept=".proto,.pb,.desc" className="hidden" onChange={upload} />
      </label>
      {error && (
        <p className="text-xs text-rose-600" role="alert">
          {error}
        </p>
      )}
      <Box className="divide-y divide-slate-100 !p-0">
        {descriptors.length === 0 ? (
          <p className="px-4 py-2 text-sm text-slate-400">No descriptors uploaded yet.</p>
        ) : (
          descriptors.map((d) => (
            <div key={d.id} className="flex items-center justify-between px-4 py-2 text-sm">
              <span>
                {d.name} <span className="text-slate-400">({d.kind})</span>
              </span>
              <button type="button" className="text-xs text-rose-600" onClick={() => remove(d.id)}>
                Remove
              </button>
            </div>
          ))
        )}
      </Box>
    </div>
  );
}
