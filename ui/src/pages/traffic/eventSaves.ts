// What the inspector saves on a request as the user acts (its tags, bookmark and notes): each kind
// is saved one save after another per request, the last action winning, across selections too.
import { api } from '../../api';
import type { Tag, TrafficEvent } from '../../api/types';
import { orderedSaves } from '../../lib/orderedSaves';

/** A stored change of one request, merged by the page into its latest copy of the request. */
export type EventChange = Partial<Pick<TrafficEvent, 'tags' | 'bookmarked' | 'notes'>>;
export type OnEventChanged = (id: string, change: EventChange) => void;

export const saveTags = orderedSaves((tags: Tag[], id: string) => api.setTrafficTags(id, tags));
export const saveBookmark = orderedSaves((bookmarked: boolean, id: string) => api.setTrafficBookmarked(id, bookmarked));
export const saveNotes = orderedSaves((notes: string | null, id: string) => api.setTrafficNotes(id, notes));
