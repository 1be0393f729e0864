// The Infrastructure step's behaviour: editing the SSH credential and the
// machine rows, the key check of the key path, each group's Validate and
// the before-next check that probes every machine.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";

import { fetchVmClusterResources, validateSshPrivateKeyPath } from "../../../backEndCommands";
import { readSshPort } from "../../../document/sshPort";
import type { StepProps } from "../../stepDefinition";
import type { ErrorMap } from "../../stepData";
import { useBeforeNext } from "../../useBeforeNext";
import { useCheckLifetime } from "../../useCheckLifetime";
import { useWizard } from "../../WizardContext";
import { blankMachineRow, type InfrastructureData, type MachineRow } from "./data";
import {
  errorsWithoutRow,
  groupRowErrors,
  infrastructureErrors,
  isProbeAnswer,
  keyPathProblem,
  MACHINE_GROUPS,
  neededResources,
  paddedRows,
  probeFailureText,
  probeParams,
  REQUEST_FAILED,
  requestKey,
  rowKey,
  sshFieldErrors,
  uncheckedRow,
  VMS_UNREACHABLE,
  withProbeAnswer,
  type MachineGroup,
} from "./machineChecks";

export type SshField = "ssh_user" | "ssh_private_key_path" | "sshPrivateKeyPassword" | "ssh_port";

type ProbeOutcome = { ok: true; rows: MachineRow[] | null } | { ok: false; text: string };

// The text of a refused key path, or null: a path the back end accepts, or
// a refusal that is no validation report.
async function checkKeyPath(path: string): Promise<string | null> {
  try {
    await validateSshPrivateKeyPath(path);
    return null;
  } catch (rejection) {
    return keyPathProblem(rejection);
  }
}

const hasErrors = (errors: ErrorMap) => Object.keys(errors).length > 0;

export function useInfrastructureStep({ data, errors, onChange, stepData }: StepProps<"infrastructure">) {
  const { setStepErrors, clearStepError } = useWizard();

  // Answers that arrive later are applied to the newest rows, not to those
  // they were asked for.
  const latest = useRef(data);
  useLayoutEffect(() => {
    latest.current = data;
  });
  const latestErrors = useRef(errors);
  useLayoutEffect(() => {
    latestErrors.current = errors;
  });
  // Discarded by every change of an SSH field: a probe answer for the
  // credential of before no longer says anything about the machines.
  const probes = useCheckLifetime();

  const { modules, bundles_to_install } = stepData.modules;
  const needed = useMemo(() => neededResources(modules, bundles_to_install), [modules, bundles_to_install]);

  // The groups padded to their minimum when shown and whenever a group's
  // length changes.
  const controlPlane = paddedRows(data.control_plane_nodes, "control_plane_nodes");
  const workers = paddedRows(data.worker_nodes, "worker_nodes");
  useEffect(() => {
    if (controlPlane !== data.control_plane_nodes) onChange("control_plane_nodes", controlPlane);
    if (workers !== data.worker_nodes) onChange("worker_nodes", workers);
  }, [controlPlane, workers, data.control_plane_nodes, data.worker_nodes, onChange]);

  // The key check of the key path field: only the newest answer counts, and
  // an edit of the field discards the one under way.
  const [keyCheckText, setKeyCheckText] = useState<string | null>(null);
  const keyChecks = useCheckLifetime();

  const checkKeyPathField = useCallback(
    async (path: string) => {
      const counts = keyChecks.begin();
      const trimmed = path.trim();
      if (trimmed === "") {
        setKeyCheckText(null);
        return;
      }
      const text = await checkKeyPath(trimmed);
      if (counts()) setKeyCheckText(text);
    },
    [keyChecks],
  );

  const setSshField = useCallback(
    (field: SshField, value: string) => {
      probes.discard();
      if (field === "ssh_private_key_path") {
        keyChecks.discard();
        setKeyCheckText(null);
      }
      const current = latest.current;
      onChange(field, value);
      clearStepError(`ssh.${field}`);
      for (const group of MACHINE_GROUPS) onChange(group, current[group].map(uncheckedRow));
    },
    [onChange, clearStepError, probes, keyChecks],
  );

  const pickKeyPath = useCallback(
    (path: string) => {
      setSshField("ssh_private_key_path", path);
      void checkKeyPathField(path);
    },
    [setSshField, checkKeyPathField],
  );

  const setRowAddress = useCallback(
    (group: MachineGroup, index: number, hostname: string) => {
      const rows = paddedRows(latest.current[group], group);
      onChange(
        group,
        rows.map((row, position) => (position === index ? uncheckedRow({ ...row, hostname }) : row)),
      );
      clearStepError(rowKey(group, index));
    },
    [onChange, clearStepError],
  );

  const addWorker = useCallback(() => {
    onChange("worker_nodes", [...paddedRows(latest.current.worker_nodes, "worker_nodes"), blankMachineRow()]);
  }, [onChange]);

  const removeWorker = useCallback(
    (index: number) => {
      const rows = latest.current.worker_nodes;
      if (index < 2 || index >= rows.length) return;
      onChange(
        "worker_nodes",
        rows.filter((_, position) => position !== index),
      );
      // The rows below move up, and their errors with them.
      setStepErrors(errorsWithoutRow(latestErrors.current, "worker_nodes", index));
    },
    [onChange, setStepErrors],
  );

  // The SSH credential check that comes first in Validate and Next: the
  // fields, then the key file through the back end. Null when it passes.
  const sshCheck = useCallback(async (): Promise<ErrorMap | null> => {
    const current = latest.current;
    const fieldErrors = sshFieldErrors(current);
    if (hasErrors(fieldErrors)) return fieldErrors;
    // The newest word on the key file: it replaces what leaving the field
    // said, which would otherwise stay shown over this check's outcome.
    const counts = keyChecks.begin();
    const problem = await checkKeyPath(current.ssh_private_key_path.trim());
    if (counts()) setKeyCheckText(problem);
    return problem === null ? null : { "ssh.ssh_private_key_path": problem };
  }, [keyChecks]);

  // Probes the machines of one group. The rows are the group's newest ones
  // with the answer applied, or null when the credential changed meanwhile
  // (the answer is then about other settings and is dropped).
  const probe = useCallback(
    async (group: MachineGroup): Promise<ProbeOutcome> => {
      const sent = latest.current;
      const counts = probes.join();
      // The SSH check has refused a port that is no port before this runs.
      const port = readSshPort(sent.ssh_port) ?? 0;
      let answer: unknown;
      try {
        answer = await fetchVmClusterResources(probeParams(sent, sent[group]));
      } catch (error) {
        return { ok: false, text: probeFailureText(error) };
      }
      if (!isProbeAnswer(answer)) return { ok: false, text: REQUEST_FAILED };
      if (!counts()) return { ok: true, rows: null };
      return { ok: true, rows: withProbeAnswer(latest.current[group], answer, port) };
    },
    [probes],
  );

  const [validating, setValidating] = useState<Readonly<Record<MachineGroup, boolean>>>({
    control_plane_nodes: false,
    worker_nodes: false,
  });

  const validateGroup = useCallback(
    async (group: MachineGroup) => {
      setValidating((busy) => ({ ...busy, [group]: true }));
      try {
        const sshErrors = await sshCheck();
        if (!probes.shown()) return;
        if (sshErrors) {
          setStepErrors(sshErrors);
          return;
        }
        const outcome = await probe(group);
        if (!probes.shown()) return;
        if (!outcome.ok) {
          setStepErrors({ [requestKey(group)]: outcome.text });
          return;
        }
        if (outcome.rows) onChange(group, outcome.rows);
        setStepErrors(groupRowErrors(group, outcome.rows ?? latest.current[group]));
      } finally {
        if (probes.shown()) setValidating((busy) => ({ ...busy, [group]: false }));
      }
    },
    [sshCheck, probe, onChange, setStepErrors, probes],
  );

  useBeforeNext(async () => {
    const sshErrors = await sshCheck();
    if (!probes.shown()) return false;
    if (sshErrors) {
      setStepErrors(sshErrors);
      return false;
    }
    const outcomes = await Promise.all(MACHINE_GROUPS.map((group) => probe(group)));
    if (!probes.shown()) return false;
    const failed = outcomes.find((outcome) => !outcome.ok);
    if (failed && !failed.ok) {
      setStepErrors({
        [requestKey("control_plane_nodes")]: failed.text,
        [requestKey("worker_nodes")]: failed.text,
        vm_connectivity: VMS_UNREACHABLE,
      });
      return false;
    }
    const probed: InfrastructureData = { ...latest.current };
    MACHINE_GROUPS.forEach((group, index) => {
      const outcome = outcomes[index];
      if (outcome.ok && outcome.rows) {
        probed[group] = outcome.rows;
        onChange(group, outcome.rows);
      }
    });
    const found = infrastructureErrors(probed, needed);
    setStepErrors(found);
    return !hasErrors(found);
  });

  return {
    controlPlane,
    workers,
    needed,
    keyCheckText,
    validating,
    setSshField,
    checkKeyPathField,
    pickKeyPath,
    setRowAddress,
    addWorker,
    removeWorker,
    validateGroup,
  };
}
